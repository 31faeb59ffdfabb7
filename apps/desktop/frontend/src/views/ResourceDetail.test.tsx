// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { ResourceDetail } from "./ResourceDetail";
import { heldCommands } from "./views.test-support";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLElement;
const settle = () => act(async () => {});

async function render(crawlId: number, url: string, onSelectUrl = (_url: string) => {}) {
  if (!root) {
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  }
  await act(async () =>
    root!.render(<ResourceDetail crawlId={crawlId} url={url} onClose={() => {}} onSelectUrl={onSelectUrl} />),
  );
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setTransport(null);
});

const text = (selector: string) => container.querySelector(selector)?.textContent;
const tabs = () => [...container.querySelectorAll<HTMLButtonElement>(".detail-tabs .tab")];

const detailOf = (url: string) => ({
  resource: { url, status: 200, indexability: null, size_bytes: 10, internal: true, title: `Title of ${url}`, h1_count: 0 },
  issues: [
    { rule: "missing-h1", severity: "warning", element: "", detail: "no h1" },
    { rule: "unknown-rule", severity: "notice", element: "<img>", detail: null },
  ],
  inlinks: [{ from_url: "https://a.test/", kind: "a", text: "<b>home</b>" }],
  outlinks: [
    { to_url: "https://a.test/x", kind: "a", text: "", nofollow: false, to_internal: true },
    { to_url: "javascript:alert(1)", kind: "a", text: "evil", nofollow: false, to_internal: false },
  ],
  structured: [{ format: "json-ld", types: "", error: "Unexpected token" }],
  render: null,
});

describe("resource detail panel", () => {
  it("shows only the answer for the current URL", async () => {
    const app = heldCommands();
    await render(1, "https://a.test/a");
    expect(text(".detail-body")).toBe("Loading…");
    expect(tabs().map((t) => t.textContent)).toEqual(["Details", "Inlinks ", "Outlinks "]);
    const first = app.last("crawl_resource_detail");
    await render(1, "https://a.test/b");
    first.answer(detailOf("https://a.test/a"));
    await settle();
    expect(text(".detail-body")).toBe("Loading…");
    app.last("crawl_resource_detail").answer(detailOf("https://a.test/b"));
    await settle();
    expect(text(".detail-fields")).toContain("Title of https://a.test/b");
    expect(text(".detail-fields")).toContain("H1 count0");
    expect(text(".detail-facts")).toBe("200Indexable10 BInternal");
    expect(tabs().map((t) => t.textContent)).toEqual(["Details", "Inlinks 1", "Outlinks 2"]);
    // Rule names once they arrive; the rule id where there is none.
    app.last("crawl_issues").answer([{ id: "missing-h1", name: "Missing H1" }]);
    await settle();
    expect([...container.querySelectorAll(".detail-issue")].map((e) => e.textContent)).toEqual([
      "Missing H1no h1",
      "unknown-rule<img>",
    ]);
    expect(container.querySelector(".detail-structured .sev-dot")!.className).toBe("sev-dot sev-warning");
    expect(text(".detail-structured")).toBe("Structured datajson-ldUnexpected token");
  });

  it("shows a failed detail's error in the body", async () => {
    const app = heldCommands();
    await render(1, "https://a.test/a");
    app.last("crawl_resource_detail").fail("crawl data not found");
    await settle();
    expect(text(".detail-body")).toBe("crawl data not found");
  });

  it("keeps the tab when a link is followed and never turns a crawled URL into a link", async () => {
    const app = heldCommands();
    const picked: string[] = [];
    const select = (url: string) => picked.push(url);
    await render(1, "https://a.test/a", select);
    app.last("crawl_resource_detail").answer(detailOf("https://a.test/a"));
    await settle();
    await act(async () => tabs()[2].click());
    const rows = [...container.querySelectorAll<HTMLElement>(".detail-links tr")];
    expect(rows.map((r) => r.textContent)).toEqual(["ahttps://a.test/x", "ajavascript:alert(1)evil"]);
    expect(container.querySelectorAll("a, [href], [src], b")).toHaveLength(0);
    await act(async () => rows[0].click());
    expect(picked).toEqual(["https://a.test/x"]);

    await render(1, "https://a.test/x", select);
    expect(tabs()[2].classList.contains("active")).toBe(true);
    expect(app.of("crawl_issues")).toHaveLength(1);
  });
});
