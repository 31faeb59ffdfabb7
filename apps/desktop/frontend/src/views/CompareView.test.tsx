// @vitest-environment happy-dom
import { act, StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import type { Crawl } from "../types";
import type { CompareSummary, PageChange } from "./compare/compareModel";
import { CompareView } from "./CompareView";
import { heldTransport } from "./testing/heldTransport";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const crawl = (id: number, crawled = 10): Crawl => ({
  id, project_id: 1, number: id, started_at: Date.UTC(2026, 0, id, 12), finished_at: null, outcome: "completed",
  crawled, errors: 0, pinned: false, data_deleted: false, summary: null,
});

const stopped = (id: number): Crawl => ({ ...crawl(id), outcome: "stopped" });

const summary = (added: number, issues: CompareSummary["issues"] = []): CompareSummary => ({
  summary: { added, removed: 0, changed: 0, unchanged: 3, fields: [["title", 0]] },
  issues,
  config_changed: false,
});

const added = (n: number, from = 0): PageChange[] =>
  Array.from({ length: n }, (_, i) => ({
    url: `https://site.test/p${from + i}`,
    change: "added",
    fields: [],
    before: {},
    after: { status: 200, indexability: "indexable", title: `P${from + i}` },
  }));

let root: Root | null = null;
let container: HTMLElement;

function render(crawls: Crawl[], targetId: number) {
  return act(async () =>
    root!.render(
      <StrictMode>
        <CompareView crawls={crawls} targetId={targetId} origin="https://site.test" />
      </StrictMode>,
    ),
  );
}

async function mount(crawls: Crawl[], targetId: number) {
  const held = heldTransport();
  setTransport(held.transport);
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await render(crawls, targetId);
  return held;
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setTransport(null);
});

const select = () => container.querySelector<HTMLSelectElement>("select")!;
const text = (selector: string) => container.querySelector(selector)?.textContent ?? null;

async function chooseBase(id: number) {
  await act(async () => {
    select().value = String(id);
    select().dispatchEvent(new Event("change", { bubbles: true }));
  });
}

function button(label: RegExp): HTMLButtonElement {
  const found = [...container.querySelectorAll("button")].find((b) => label.test(b.textContent ?? ""));
  if (!found) throw new Error(`no button ${label}`);
  return found;
}

describe("the base crawl", () => {
  it("holds the user's choice over redraws and follows the target and the set of crawls", async () => {
    const crawls = [crawl(9), crawl(7), crawl(4)];
    const held = await mount(crawls, 9);
    const bases = () => held.of("compare_summary").map((c) => `${c.args.base}>${c.args.target}`);
    expect(bases().at(-1)).toBe("7>9");
    expect([...select().options].map((o) => o.value)).toEqual(["7", "4"]);

    await chooseBase(4);
    expect(bases().at(-1)).toBe("4>9");
    const asked = bases().length;

    // Progress elsewhere redraws the frame with new crawl objects.
    await render([crawl(9, 11), crawl(7, 12), crawl(4, 13)], 9);
    expect(select().value).toBe("4");
    expect(bases()).toHaveLength(asked);

    await render(crawls, 7);
    expect(select().value).toBe("4");
    expect(bases().at(-1)).toBe("4>7");

    await chooseBase(4);
    await render([crawl(11), ...crawls], 9);
    expect(select().value).toBe("7");
    expect(bases().at(-1)).toBe("7>9");
  });

  it("with no older crawl, or a target outside the list, asks nothing", async () => {
    const held = await mount([crawl(9), crawl(7)], 7);
    expect(text(".compare")).toBe("Run another crawl to compare it with this one.");
    await render([crawl(9), crawl(7)], 12);
    expect(text(".compare")).toBe("Run another crawl to compare it with this one.");
    expect(held.calls).toEqual([]);
  });
});

describe("stopped crawls", () => {
  it("are marked in the menu and passed over as the default base, yet can be chosen", async () => {
    const held = await mount([crawl(9), stopped(7), crawl(4)], 9);
    expect(select().value).toBe("4");
    expect(held.last("compare_summary").args).toMatchObject({ base: 4, target: 9 });
    expect([...select().options].map((o) => o.textContent)).toEqual([
      expect.stringMatching(/^#7 · [^·]+ · stopped$/),
      expect.stringMatching(/^#4 · [^·]+$/),
    ]);

    await chooseBase(7);
    expect(held.last("compare_summary").args).toMatchObject({ base: 7, target: 9 });
    await render([crawl(9, 11), stopped(7), crawl(4)], 9);
    expect(select().value).toBe("7");
  });

  // Base and target as the view opens, and the line it shows about them.
  it.each<[string, Crawl[], number, string | null]>([
    ["neither stopped", [crawl(9), stopped(7), crawl(4)], 4, null],
    [
      "the target stopped",
      [stopped(9), crawl(7)],
      7,
      "Crawl #9 was stopped before it finished: URLs it did not reach count as removed here, and their issues as fixed.",
    ],
    [
      "the base stopped, as every older crawl was",
      [crawl(9), stopped(7), stopped(4)],
      7,
      "Crawl #7 was stopped before it finished: URLs it did not reach count as added here, and their issues as new.",
    ],
    [
      "both stopped",
      [stopped(9), stopped(7)],
      7,
      "Crawls #7 and #9 were both stopped before they finished: URLs that one of them did not reach count as " +
        "added or removed here, and their issues as new or fixed.",
    ],
  ])("%s", async (_, crawls, base, note) => {
    const held = await mount(crawls, 9);
    expect(held.last("compare_summary").args).toMatchObject({ base, target: 9 });
    await held.last("compare_summary").answer({ ...summary(3), config_changed: true });
    await held.last("compare_page").answer({ total: 3, rows: added(3) });
    expect(text(".compare-stopped")).toBe(note);
    expect(text(".crawl-chip")!.endsWith(" · stopped")).toBe(crawls[0].outcome === "stopped");
    // One line between the settings notice and the issues.
    const body = [...container.querySelector(".compare-body")!.children].map((e) => e.className);
    expect(body.slice(0, 3)).toEqual(
      note === null
        ? ["notice-banner", "compare-section", "compare-h"]
        : ["notice-banner", "muted small compare-stopped", "compare-section"],
    );
  });
});

describe("superseded answers", () => {
  it("a summary, a page and an error for an earlier base never land on the current one", async () => {
    const held = await mount([crawl(9), crawl(7), crawl(4)], 9);
    const firstSummary = held.last("compare_summary");
    const firstPage = held.last("compare_page");
    await chooseBase(4);
    await held.last("compare_summary").answer(summary(2));
    await held.last("compare_page").answer({ total: 2, rows: added(2) });
    await firstSummary.answer(summary(99));
    await firstPage.fail("crawl data not found: /old");
    expect(text(".chip-added")).toBe("Added 2");
    expect(container.querySelectorAll(".compare-pages tbody tr")).toHaveLength(2);
    expect(text(".compare")).not.toContain("crawl data not found");
  });

  it("issue rows for a cell closed since are dropped; another base closes the cell", async () => {
    const held = await mount([crawl(9), crawl(7), crawl(4)], 9);
    const issues = [
      { rule: "missing-title", name: "Missing title", severity: "warning", before: 2, after: 1, fixed: 1, new: 0 },
      { rule: "broken-link", name: "Broken link", severity: "critical", before: 0, after: 1, fixed: 0, new: 1 },
    ];
    await held.last("compare_summary").answer(summary(0, issues));
    await held.last("compare_page").answer({ total: 0, rows: [] });

    await act(async () => button(/^✓ 1$/).click());
    const fixedRows = held.last("compare_issue_rows");
    expect(fixedRows.args).toMatchObject({ rule: "missing-title", change: "fixed", offset: 0, limit: 50 });
    expect(text(".diff-row")).toBe("Loading…");
    await act(async () => button(/^\+ 1$/).click());
    expect(held.last("compare_issue_rows").args).toMatchObject({ rule: "broken-link", change: "new" });
    const broken = { url: "https://site.test/b", element: "https://site.test/gone", detail: "404" };
    await held.last("compare_issue_rows").answer({ total: 1, rows: [broken] });
    await fixedRows.answer({ total: 1, rows: [{ url: "https://site.test/old", element: "", detail: null }] });
    expect(container.querySelectorAll(".diff-row")).toHaveLength(1);
    expect(text(".issue-rows")).toBe("/b → /gone 404");
    expect(button(/^\+ 1$/).getAttribute("aria-expanded")).toBe("true");

    await chooseBase(4);
    await held.last("compare_summary").answer(summary(0, issues));
    expect(container.querySelectorAll(".diff-row")).toHaveLength(0);
    expect(container.querySelectorAll(".count-btn.active")).toHaveLength(0);
  });
});

describe("load more", () => {
  it("one request at a time: a second press before the answer does nothing", async () => {
    const held = await mount([crawl(9), crawl(7)], 9);
    await held.last("compare_summary").answer(summary(450));
    await held.last("compare_page").answer({ total: 450, rows: added(200) });
    expect(text(".load-more")).toBe("Load more (250 remaining)");
    // Strict mode asks twice on mount; only what follows counts.
    const offsets = () => held.of("compare_page").slice(mounted).map((c) => c.args.offset);
    const mounted = held.of("compare_page").length;

    await act(async () => button(/^Load more/).click());
    await act(async () => button(/^Load more/).click());
    expect(offsets()).toEqual([200]);
    await held.last("compare_page").answer({ total: 450, rows: added(200, 200) });
    expect(text(".load-more")).toBe("Load more (50 remaining)");
    await act(async () => button(/^Load more/).click());
    expect(offsets()).toEqual([200, 400]);
    await held.last("compare_page").answer({ total: 450, rows: added(50, 400) });
    const urls = [...container.querySelectorAll(".compare-pages tbody tr")].map((r) => r.textContent);
    expect(new Set(urls).size).toBe(450);
    expect(container.querySelector(".load-more")).toBeNull();
    // 450 rows drawn three times over in strict mode take a while in happy-dom.
  }, 30_000);
});

describe("the filter text", () => {
  it("goes to both lists 250 ms after the last keystroke, rows from the start", async () => {
    const held = await mount([crawl(9), crawl(7)], 9);
    const issues = [{ rule: "r", name: "R", severity: "notice", before: 1, after: 0, fixed: 1, new: 0 }];
    await held.last("compare_summary").answer(summary(1, issues));
    await held.last("compare_page").answer({ total: 1, rows: added(1) });
    await act(async () => button(/^✓ 1$/).click());
    const row = { url: "https://site.test/x", element: "", detail: null };
    await held.last("compare_issue_rows").answer({ total: 1, rows: [row] });

    const pages = held.of("compare_page").length;
    const cells = held.of("compare_issue_rows").length;
    const input = container.querySelector<HTMLInputElement>("input.search")!;
    const type = (value: string) =>
      act(async () => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        setter.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    await type("s");
    await type("sh");
    await type("shop");
    expect(held.of("compare_page")).toHaveLength(pages);
    await act(() => new Promise((r) => setTimeout(r, 320)));
    expect(held.of("compare_page").slice(pages).map((c) => c.args.search)).toEqual(["shop"]);
    expect(held.of("compare_issue_rows").slice(cells).map((c) => [c.args.search, c.args.offset])).toEqual([
      ["shop", 0],
    ]);
  });
});

describe("what the body shows", () => {
  it("an error in place of the body, unchanged; another base clears it and loads again", async () => {
    const held = await mount([crawl(9), crawl(7), crawl(4)], 9);
    const refusal = "One of these crawls was made with an older version of Marrowlark. Run a new crawl to compare.";
    await held.last("compare_summary").fail(refusal);
    expect(text(".compare > .empty")).toBe(refusal);
    expect(container.querySelector(".grid-toolbar")).not.toBeNull();
    await chooseBase(4);
    expect(text(".compare > .empty")).toBe("Comparing…");
    await held.last("compare_summary").answer(summary(0));
    await held.last("compare_page").answer({ total: 0, rows: [] });
    expect(container.querySelector(".compare-body")).not.toBeNull();
  });

  it("two crawls without differences", async () => {
    const held = await mount([crawl(9), crawl(7)], 9);
    await held.last("compare_summary").answer(summary(0));
    await held.last("compare_page").answer({ total: 0, rows: [] });
    expect(text(".compare-section")).toBe(
      "Issues✓ 0 fixed+ 0 new0 → 0 issuesNo issues were fixed or added between these crawls.",
    );
    expect([...container.querySelectorAll(".chips")].map((c) => c.textContent)).toEqual([
      "All differences 0Changed 0Added 0Removed 03 unchanged",
    ]);
    expect(text(".compare-none")).toBe("No page changes between these crawls.");
  });

  it.each<[string, PageChange, string[]]>([
    [
      "an added URL: not crawled before",
      added(1)[0],
      ["Statusnot crawled200", "Indexabilitynot crawledindexable", "Titlenot crawledP0"],
    ],
    [
      "a removed URL: not crawled after",
      {
        url: "https://site.test/old", change: "removed", fields: [],
        before: { status: 200, indexability: "indexable", title: "Old" }, after: {},
      },
      ["Status200not crawled", "Indexabilityindexablenot crawled", "TitleOldnot crawled"],
    ],
    [
      "a changed URL: its fields, a removed value as —",
      {
        url: "https://site.test/a", change: "changed", fields: ["meta_description", "content"],
        before: { meta_description: "Cheap <b>deals</b>", content: "120 words" },
        after: { meta_description: null, content: "120 words" },
      },
      ["Meta descriptionCheap <b>deals</b>—", "Content120 words120 words"],
    ],
  ])("%s", async (_, row, lines) => {
    const held = await mount([crawl(9), crawl(7)], 9);
    await held.last("compare_summary").answer(summary(1));
    await held.last("compare_page").answer({ total: 1, rows: [row] });
    const tr = container.querySelector<HTMLTableRowElement>(".compare-pages tbody tr")!;
    await act(async () => tr.click());
    expect(tr.className).toBe("selected");
    expect(text(".diff-table thead")).toBe("Before (#7)After (#9)");
    expect([...container.querySelectorAll(".diff-table tbody tr")].map((r) => r.textContent)).toEqual(lines);
    expect(container.querySelector(".diff-table b")).toBeNull();
    await act(async () => tr.click());
    expect(container.querySelector(".diff-row")).toBeNull();
  });
});
