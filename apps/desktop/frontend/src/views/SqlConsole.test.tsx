// @vitest-environment happy-dom
import { act, StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { SqlConsole } from "./SqlConsole";
import { exampleQueries, type SqlResult } from "./sql/sqlModel";
import { heldTransport } from "./testing/heldTransport";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLElement;

function render(crawlId: number) {
  return act(async () =>
    root!.render(
      <StrictMode>
        <SqlConsole crawlId={crawlId} />
      </StrictMode>,
    ),
  );
}

async function mount(crawlId = 1) {
  const held = heldTransport();
  setTransport(held.transport);
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await render(crawlId);
  return held;
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setTransport(null);
});

const result = (rows: unknown[][], extra: Partial<SqlResult> = {}): SqlResult => ({
  columns: ["n"],
  rows,
  truncated: false,
  elapsed_ms: 7,
  ...extra,
});

const editor = () => container.querySelector("textarea")!;
const runButton = () => container.querySelector<HTMLButtonElement>(".sql-actions .btn-primary")!;
const text = (selector: string) => container.querySelector(selector)?.textContent ?? null;

function typeSql(value: string) {
  return act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    setter.call(editor(), value);
    editor().dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const shortcut = () =>
  act(async () => {
    editor().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true }));
  });

describe("running queries", () => {
  it("only the latest run sets the result or the error, and Running… lasts until it ends", async () => {
    const held = await mount();
    await act(async () => runButton().click());
    expect(runButton().textContent).toBe("Running…");
    expect(runButton().disabled).toBe(true);
    await typeSql("SELECT 2");
    await shortcut();
    const [first, second] = held.of("run_sql");
    expect(second.args).toEqual({ crawlId: 1, sql: "SELECT 2" });

    await second.answer(result([[2]]));
    expect(runButton().textContent).toBe("▶ Run");
    await first.fail("Binder Error: old");
    expect(text(".sql-error")).toBeNull();
    expect(text(".sql-table tbody")).toBe("2");

    // The other way round: an older answer arriving first changes nothing.
    await shortcut();
    await typeSql("SELECT nope");
    await shortcut();
    const [, , third, fourth] = held.of("run_sql");
    await third.answer(result([[3]]));
    expect(runButton().textContent).toBe("Running…");
    expect(text(".sql-table tbody")).toBe("2");
    await fourth.fail('Binder Error: Referenced column "nope" not found');
    expect(text(".sql-error")).toBe('Binder Error: Referenced column "nope" not found');
    expect(container.querySelector(".sql-table")).toBeNull();
    expect(runButton().textContent).toBe("▶ Run");
  });

  it("another crawl clears the result and drops a run under way; the text stays", async () => {
    const held = await mount(1);
    await typeSql("  SELECT 1;  ");
    await act(async () => runButton().click());
    await held.last("run_sql").answer(result([[1]]));
    await shortcut();
    await render(2);
    expect(container.querySelector(".sql-status")).toBeNull();
    expect(runButton().textContent).toBe("▶ Run");
    await held.last("run_sql").answer(result([[99]]));
    expect(container.querySelector(".sql-status")).toBeNull();
    expect(editor().value).toBe("  SELECT 1;  ");
    expect(held.of("run_sql").map((c) => c.args.sql)).toEqual(["  SELECT 1;  ", "  SELECT 1;  "]);
    expect(held.last("crawl_schema").args).toEqual({ crawlId: 2 });
  });

  it("a blank text disables Run; the shortcut still asks", async () => {
    const held = await mount();
    await typeSql("  \n ");
    expect(runButton().disabled).toBe(true);
    await shortcut();
    expect(held.last("run_sql").args.sql).toBe("  \n ");
  });
});

describe("the result", () => {
  it.each([
    [
      "1,000 rows with the truncation note", 1000, true,
      "1,000 rows (first 1,000 shown — add LIMIT or export for all) · 7 ms",
    ],
    ["no rows: headings only", 0, false, "0 rows · 7 ms"],
  ])("%s", async (_, n, truncated, line) => {
    const held = await mount();
    await act(async () => runButton().click());
    await held.last("run_sql").answer(result(Array.from({ length: n }, (_, i) => [i]), { truncated }));
    expect(text(".sql-status")).toBe(line);
    expect(container.querySelectorAll(".sql-table tbody tr")).toHaveLength(n);
    expect(text(".sql-table thead")).toBe("n");
    // A thousand rows drawn twice over in strict mode take a while in happy-dom.
  }, 30_000);

  it("numbers right-aligned without grouping, null as ∅, markup as text", async () => {
    const held = await mount();
    await act(async () => runButton().click());
    await held
      .last("run_sql")
      .answer(result([[12345, null, true, "<b>x</b>"]], { columns: ["a", "a", "c", "d"] }));
    const cells = [...container.querySelectorAll(".sql-table tbody td")];
    expect(cells.map((c) => [c.textContent, c.className])).toEqual([
      ["12345", "num"],
      ["∅", "muted"],
      ["true", ""],
      ["<b>x</b>", ""],
    ]);
    expect(container.querySelector(".sql-table b")).toBeNull();
    expect(text(".sql-table thead")).toBe("aacd");
  });
});

describe("the editor", () => {
  it("double-clicking a table replaces the selection and leaves the table as it was", async () => {
    const held = await mount();
    await held.last("crawl_schema").answer([
      { name: "resources", columns: [["url", "VARCHAR"]] },
      { name: "links", columns: [["kind", "VARCHAR"], ["to_internal", "BOOLEAN"]] },
    ]);
    expect(text(".schema")).toBe("Tables▾resourcesurlvarchar▸links");
    await typeSql("SELECT kind FROM x");
    editor().setSelectionRange(7, 11);
    const links = [...container.querySelectorAll<HTMLButtonElement>(".schema .rule")].find(
      (b) => b.textContent === "▸links",
    )!;
    await act(async () => {
      links.click();
      links.click();
      links.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    });
    expect(editor().value).toBe("SELECT links FROM x");
    expect(links.getAttribute("aria-expanded")).toBe("false");
    await act(() => new Promise((r) => requestAnimationFrame(() => r(undefined))));
    expect([editor().selectionStart, editor().selectionEnd]).toEqual([12, 12]);

    const column = [...container.querySelectorAll<HTMLButtonElement>(".schema-col")].find((b) =>
      b.textContent?.startsWith("url"),
    )!;
    expect(column.title).toBe("Insert url");
    await act(async () => column.click());
    expect(editor().value).toBe("SELECT linksurl FROM x");
  });

  it("an example replaces the text and the select goes back to Examples…", async () => {
    await mount();
    const examples = container.querySelector<HTMLSelectElement>("select")!;
    expect(editor().value).toBe(exampleQueries[0].sql);
    await act(async () => {
      examples.value = "Slowest pages";
      examples.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(editor().value).toBe(exampleQueries[2].sql);
    expect(examples.value).toBe("");
  });
});
