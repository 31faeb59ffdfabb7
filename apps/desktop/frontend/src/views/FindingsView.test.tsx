// @vitest-environment happy-dom
import { act, StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { type Args, setTransport } from "../bridge";
import type { Finding, RuleEntry } from "../types";
import { FindingsView } from "./FindingsView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Call {
  command: string;
  args: Args;
  answer(value: unknown): Promise<void>;
  refuse(error: string): Promise<void>;
}

/** Every command waits until the test answers it. */
function heldApplication() {
  const calls: Call[] = [];
  setTransport({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        calls.push({
          command,
          args,
          answer: (value) => act(async () => resolve(value)),
          refuse: (error) => act(async () => reject(error)),
        });
      });
    },
    async listen() {
      return () => {};
    },
  });
  const pending = (command: string) => calls.filter((c) => c.command === command);
  return { calls, pending, last: (command: string) => pending(command).at(-1)! };
}

const rule = (id: string, findings: number, extra: Partial<RuleEntry> = {}): RuleEntry => ({
  id,
  name: `Rule ${id}`,
  severity: "warning",
  findings,
  urls: findings,
  new: 0,
  top_priority: 10,
  ...extra,
});

let nextId = 1;
const finding = (rule_: string, extra: Partial<Finding> = {}): Finding => {
  const id = nextId++;
  return {
    id,
    rule: rule_,
    severity: "warning",
    url: `https://a.test/p/${id}`,
    element: "",
    status: "open",
    first_seen_crawl: 1,
    last_seen_crawl: 7,
    status_crawl: null,
    note: null,
    importance: 0.5,
    priority: 20,
    path_pattern: `/p/${id}`,
    group_size: 1,
    group_priority: 20,
    ...extra,
  };
};

let root: Root | null = null;

// The list draws the rows that fit its box: give the box a size, and each
// drawn row a height.
const sizes: Record<string, (el: HTMLElement) => number | undefined> = {
  clientHeight: (el) => (el.classList.contains("findings-scroll") ? 600 : undefined),
  clientWidth: (el) => (el.classList.contains("findings-scroll") ? 800 : undefined),
  offsetHeight: (el) => (el.hasAttribute("data-index") ? 30 : undefined),
};
const saved = new Map<string, PropertyDescriptor | undefined>();
beforeAll(() => {
  for (const [name, value] of Object.entries(sizes)) {
    saved.set(name, Object.getOwnPropertyDescriptor(HTMLElement.prototype, name));
    let proto: object | null = HTMLElement.prototype;
    let base: PropertyDescriptor | undefined;
    while (proto && !base) {
      base = Object.getOwnPropertyDescriptor(proto, name);
      proto = Object.getPrototypeOf(proto);
    }
    Object.defineProperty(HTMLElement.prototype, name, {
      configurable: true,
      get(this: HTMLElement) {
        return value(this) ?? base?.get?.call(this) ?? 0;
      },
    });
  }
});
afterAll(() => {
  for (const [name, descriptor] of saved) {
    if (descriptor) Object.defineProperty(HTMLElement.prototype, name, descriptor);
    else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[name];
  }
});

async function mount() {
  const container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () =>
    root!.render(
      <StrictMode>
        <FindingsView projectId={1} origin="https://a.test" latestCrawlId={7} selectedUrl={null} onSelectUrl={() => {}} />
      </StrictMode>,
    ),
  );
  return container;
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setTransport(null);
});

function button(container: HTMLElement, text: string | RegExp): HTMLButtonElement {
  const found = [...container.querySelectorAll("button")].find((b) =>
    typeof text === "string" ? b.textContent === text : text.test(b.textContent ?? ""),
  );
  if (!found) throw new Error(`no button ${text}`);
  return found;
}

const head = (container: HTMLElement) => container.querySelector(".findings-head")?.textContent ?? null;

describe("FindingsView", () => {
  it("drops rules and rows answered for a filter already left", async () => {
    const app = heldApplication();
    const container = await mount();
    const firstRules = app.last("finding_rules");
    const firstRows = app.last("list_findings");
    expect(firstRows.args).toEqual({ projectId: 1, rule: null, filter: "open", offset: 0, limit: 500 });

    await act(async () => button(container, "Fixed").click());
    await app.last("finding_rules").answer([rule("b", 1)]);
    await app.last("list_findings").answer({ total: 1, rows: [finding("b", { status: "fixed" })] });
    expect(head(container)).toBe("Top priorities1 findings");

    await firstRules.answer([rule("a", 9)]);
    await firstRows.answer({ total: 9, rows: [finding("a")] });
    expect(head(container)).toBe("Top priorities1 findings");
    expect([...container.querySelectorAll(".rule-name")].map((n) => n.textContent)).toEqual([
      "Top priorities",
      "Rule b",
    ]);
    // A late failure is dropped too.
    await act(async () => button(container, "All").click());
    const late = app.last("list_findings");
    await act(async () => button(container, "Fixed").click());
    await late.refuse("database is locked");
    expect(container.querySelector(".empty")?.textContent ?? "").not.toContain("locked");
  });

  it("runs one Load more at a time and appends its page once", async () => {
    const app = heldApplication();
    const container = await mount();
    await app.last("finding_rules").answer([rule("a", 503)]);
    const page1 = Array.from({ length: 500 }, () => finding("a", { path_pattern: "/p/*", group_size: 503 }));
    await app.last("list_findings").answer({ total: 503, rows: page1 });
    const more = button(container, /^Load more/);
    expect(more.textContent).toBe("Load more (3 remaining)");

    await act(async () => more.click());
    await act(async () => more.click());
    const loads = app.pending("list_findings").filter((c) => c.args.offset === 500);
    expect(loads).toHaveLength(1);
    await loads[0].answer({
      total: 503,
      rows: Array.from({ length: 3 }, () => finding("a", { path_pattern: "/p/*", group_size: 503 })),
    });
    expect(container.querySelector(".load-more")).toBeNull();
    expect(container.querySelectorAll(".group-row")).toHaveLength(1);

    // Every loaded row once: the header box ticks 503.
    const all = container.querySelector<HTMLInputElement>('input[aria-label="Select all"]')!;
    await act(async () => all.click());
    expect(container.querySelector(".bulk-bar .muted")!.textContent).toBe("503 selected");
  });

  it("drops a Load more answered after the rule changed, and adds none to the old rows meanwhile", async () => {
    const app = heldApplication();
    const container = await mount();
    await app.last("finding_rules").answer([rule("a", 600), rule("b", 1)]);
    await app.last("list_findings").answer({ total: 600, rows: Array.from({ length: 500 }, () => finding("a")) });
    await act(async () => button(container, "Load more (100 remaining)").click());
    const more = app.last("list_findings");
    await act(async () => [...container.querySelectorAll<HTMLButtonElement>(".rule-entry")][2].click());
    const ruleB = app.last("list_findings");
    // Rule a's rows are still on screen: their button adds nothing for rule b.
    await act(async () => button(container, /^Load more/).click());
    expect(app.last("list_findings")).toBe(ruleB);
    await ruleB.answer({ total: 1, rows: [finding("b")] });
    await more.answer({ total: 600, rows: Array.from({ length: 100 }, () => finding("a")) });
    expect(head(container)).toBe("warningRule b1 findings");
    expect(container.querySelectorAll("tr.finding-row")).toHaveLength(1);
  });

  it("sets the ticked findings' status in ticking order, then reloads rules and the first page", async () => {
    const app = heldApplication();
    const container = await mount();
    await app.last("finding_rules").answer([rule("a", 2, { new: 2 })]);
    const [x, y] = [finding("a", { first_seen_crawl: 7 }), finding("a")];
    await app.last("list_findings").answer({ total: 2, rows: [x, y] });
    expect(button(container, /Top priorities/).textContent).toBe("↑Top priorities+22");
    expect([...container.querySelectorAll("tr.finding-row")].map((tr) => tr.querySelectorAll(".badge").length)).toEqual([
      2, 1,
    ]);
    expect(container.querySelector(".bulk-bar")!.textContent).not.toContain("Reopen");

    const boxes = [...container.querySelectorAll<HTMLInputElement>('input[aria-label="Select"]')];
    await act(async () => boxes[1].click());
    await act(async () => boxes[0].click());
    await act(async () => button(container, "Ignore").click());
    expect(app.last("set_finding_status").args).toEqual({ projectId: 1, ids: [y.id, x.id], status: "ignored" });
    const before = app.calls.length;
    await app.last("set_finding_status").answer(2);
    expect(app.calls.slice(before).map((c) => c.command).sort()).toEqual(["finding_rules", "list_findings"]);
    await app.last("finding_rules").answer([]);
    await app.last("list_findings").answer({ total: 0, rows: [] });
    expect(container.querySelector(".findings-main")!.textContent).toBe("No open findings. 🎉");
    expect(container.querySelector(".findings-none")!.textContent).toBe("No findings here.");
  });

  it("replaces the tab with the error of a failed first page", async () => {
    const app = heldApplication();
    const container = await mount();
    await app.last("finding_rules").answer([]);
    await app.last("list_findings").refuse("no such table: findings");
    expect(container.textContent).toBe("no such table: findings");
  });
});
