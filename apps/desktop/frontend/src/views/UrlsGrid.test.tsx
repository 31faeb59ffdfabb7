// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { UrlsGrid } from "./UrlsGrid";
import { heldCommands } from "./views.test-support";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLElement;

const settle = () => act(async () => {});

async function render(crawlId: number, selectedUrl: string | null = null, onSelectUrl = (_url: string) => {}) {
  if (!root) {
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  }
  await act(async () => root!.render(<UrlsGrid crawlId={crawlId} selectedUrl={selectedUrl} onSelectUrl={onSelectUrl} />));
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setTransport(null);
});

function select(label: string): HTMLSelectElement {
  return container.querySelector(`select[aria-label="${label}"]`)!;
}

async function choose(label: string, value: string) {
  await act(async () => {
    const el = select(label);
    el.value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

const page = (urls: string[], total = urls.length) => ({ total, rows: urls.map((url) => ({ url, title: `T ${url}` })) });

describe("URLs grid", () => {
  it("sends the arguments in order and never sends an earlier crawl's extractor names", async () => {
    const app = heldCommands();
    await render(1);
    expect(Object.keys(app.last("crawl_resources").args)).toEqual([
      "crawlId", "view", "kind", "extract", "search", "sort", "desc", "offset", "limit",
    ]);
    expect(app.last("crawl_resources").args).toMatchObject({ crawlId: 1, view: "internal", kind: "html", extract: [], offset: 0, limit: 200 });
    app.last("crawl_extractors").answer(["price", "sku"]);
    await settle();
    await choose("Column preset", "Custom extraction");
    expect(app.last("crawl_resources").args).toMatchObject({ crawlId: 1, extract: ["price", "sku"] });

    // Another crawl: its names are not known yet, so none are sent, and the
    // grid shows the first preset's columns meanwhile.
    await render(2);
    const second = app.last("crawl_resources");
    expect(second.args).toMatchObject({ crawlId: 2, extract: [] });
    expect(container.querySelector(".urls-header")!.textContent).toContain("Indexability");
    app.last("crawl_extractors").answer(["brand"]);
    await settle();
    expect(app.last("crawl_resources").args).toMatchObject({ crawlId: 2, extract: ["brand"] });
    expect(container.querySelector(".urls-header")!.textContent).toBe("URL ↑brand");
  });

  it("drops type counts of an earlier view and lists the current type with 0", async () => {
    const app = heldCommands();
    await render(1);
    const internal = app.last("crawl_resource_kinds");
    await act(async () => [...container.querySelectorAll("button")].find((b) => b.textContent === "External")!.click());
    const external = app.last("crawl_resource_kinds");
    expect(external.args).toEqual({ crawlId: 1, view: "external" });
    internal.answer([["html", 10], ["css", 4]]);
    await settle();
    const labels = () => [...select("Resource type").options].map((o) => o.textContent);
    expect(labels()).toEqual(["All types (0)", "HTML (0)"]);
    external.answer([["image", 3]]);
    await settle();
    expect(labels()).toEqual(["All types (3)", "HTML (0)", "Images (3)"]);
  });

  it("ignores pages of the previous order after a header click and asks page 0 again", async () => {
    const app = heldCommands();
    await render(1);
    const first = app.last("crawl_resources");
    const header = () => [...container.querySelectorAll(".urls-head")].find((b) => b.textContent?.startsWith("Title"))!;
    await act(async () => (header() as HTMLButtonElement).click());
    const byTitle = app.last("crawl_resources");
    expect(byTitle.args).toMatchObject({ sort: "title", desc: false, offset: 0 });
    expect(header().textContent).toBe("Title ↑");
    first.answer(page(["https://a.test/old"], 900));
    await settle();
    expect(container.querySelector(".urls-count")!.textContent).toBe("0 URLs");
    byTitle.answer(page(["https://a.test/b", "https://a.test/a"]));
    await settle();
    expect(container.querySelector(".urls-count")!.textContent).toBe("2 URLs");
    const urls = [...container.querySelectorAll(".urls-row .urls-cell.mono")].map((c) => c.textContent);
    expect(urls).toEqual(["https://a.test/b", "https://a.test/a"]);
  });

  it("selects loaded rows only and shows crawled text as text", async () => {
    const app = heldCommands();
    const picked: string[] = [];
    await render(1, "https://a.test/<b>x</b>", (url) => picked.push(url));
    app.last("crawl_resources").answer(page(["https://a.test/<b>x</b>", "https://a.test/y"], 450));
    await settle();
    const rows = [...container.querySelectorAll<HTMLElement>(".urls-row")];
    expect(rows.length).toBeGreaterThan(2);
    expect(rows[0].classList.contains("selected")).toBe(true);
    expect(container.querySelectorAll(".urls-row b, .urls-row a")).toHaveLength(0);
    await act(async () => rows[1].click());
    await act(async () => rows[2].click()); // beyond the page's rows: a placeholder
    expect(picked).toEqual(["https://a.test/y"]);
    expect(rows[2].querySelector(".urls-placeholder")).not.toBeNull();
  });

  it("shows a failure in place of the tab, drops a late one of an earlier crawl, and loads the next crawl", async () => {
    const app = heldCommands();
    await render(1);
    const old = app.last("crawl_resources");
    await render(2);
    old.fail("stale failure");
    await settle();
    expect(container.querySelector(".urls-error")).toBeNull();
    app.last("crawl_resources").fail("crawl data not found");
    await settle();
    expect(container.querySelector(".urls-error")!.textContent).toBe("crawl data not found");
    expect(container.querySelector(".urls-toolbar")).toBeNull();

    await render(3);
    expect(container.querySelector(".urls-error")).toBeNull();
    expect(app.last("crawl_resources").args).toMatchObject({ crawlId: 3, offset: 0 });
  });
});
