// The URLs grid and the detail panel against the real program: a small site
// crawled through the window with one CSS extractor, then sorting, the text
// filter, the views, the type list, the extraction columns, the detail
// panel's facts and fields, and walking the links from panel to panel.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Project } from "../src/types";
import {
  html,
  marrowlarkBinary,
  type Page,
  quickCrawl,
  screenshot,
  setSettings,
  type Site,
  type Stack,
  startSite,
  startStack,
  toolbarButton,
} from "./harness";

const priced = (title: string | null, price: string, links: string[] = [], extra = "") =>
  html(title, links, `<p>Price <span class="price">${price}</span></p>${extra}`);

function grid(page: Page) {
  return {
    count: () => page.locator(".urls-count").textContent(),
    /** The texts of one column of the loaded rows, by its header label. */
    async column(label: string): Promise<string[]> {
      const labels = await page.locator(".urls-head").allTextContents();
      const index = labels.findIndex((l) => l.replace(/ [↑↓]$/, "") === label);
      if (index < 0) throw new Error(`no column ${label} in ${labels.join(", ")}`);
      return page.locator(`.urls-row:not(.urls-row-pending) .urls-cell:nth-child(${index + 1})`).allTextContents();
    },
    header: (label: string) => page.locator(".urls-head", { hasText: label }),
    row: (url: string) =>
      page.locator(".urls-row").filter({ has: page.locator(".urls-cell.mono").getByText(url, { exact: true }) }),
  };
}

// The machine may be busy: give answers time.
const wait = { timeout: 20_000 };

async function typeList(page: Page): Promise<string[]> {
  return page.getByLabel("Resource type").locator("option").allTextContents();
}

describe.skipIf(!marrowlarkBinary())("URLs grid and detail panel", () => {
  let stack: Stack;
  let other: Site;
  let origin: string;
  let external: string;

  beforeAll(async () => {
    other = await startSite({ "/ext": { body: html("Elsewhere") } });
    // Another host name of the loopback address: outside the crawl's scope.
    external = `http://localhost:${other.port}`;
    stack = await startStack({}, async (host, site) => {
      origin = site.origin;
      site.set("/", {
        body: priced("Home", "9.99", ["/b-page", "/a-page", "/c-page", "/missing", `${external}/ext`], [
          '<link rel="stylesheet" href="/style.css">',
          `<a rel="nofollow" href="${external}/nofollow">elsewhere, not followed</a>`,
        ].join("")),
      });
      site.set("/a-page", { body: priced("Alpha", "1.00", ["/"]) });
      site.set("/b-page", { body: priced("<b>Bold</b> deals", "2.50", ["/c-page"]) });
      site.set("/c-page", { body: priced("Charlie", "3.75", ["/"]) });
      site.set("/missing", { status: 404, body: html("Gone") });
      site.set("/style.css", { type: "text/css", body: "p { color: red }" });
      const created = await host.invoke<Project>("create_project", { startUrl: `${site.origin}/` });
      await setSettings(host, created.id, {
        ...quickCrawl,
        check_external: true,
        extractors: [{ name: "Price", kind: "css", expr: ".price", attr: null }],
      });
    });
    const { page } = stack;
    await toolbarButton(page, "Crawl").click();
    await page.locator("select.select option", { hasText: /^Crawl #1 · / }).waitFor({ state: "attached", timeout: 60_000 });
    await page.getByRole("tab", { name: "URLs", exact: true }).click();
  });

  afterAll(async () => {
    await stack?.close();
    await other?.close();
  });

  it("lists the internal HTML pages, sorted by title both ways, and filters by text", async () => {
    const { page } = stack;
    const g = grid(page);
    await expect.poll(() => g.count(), wait).toBe("5 URLs");
    expect(await page.locator(".urls-view.active").textContent()).toBe("Internal");
    expect(await g.column("URL")).toEqual(
      ["/", "/a-page", "/b-page", "/c-page", "/missing"].map((p) => origin + p),
    );
    expect(await g.header("URL").textContent()).toBe("URL ↑");

    // Byte order, nulls last both ways (a 404 page has no title).
    await g.header("Title").click();
    await expect.poll(() => g.header("Title").textContent(), wait).toBe("Title ↑");
    await expect.poll(() => g.column("Title"), wait).toEqual(["<b>Bold</b> deals", "Alpha", "Charlie", "Home", ""]);
    expect(await page.locator(".urls-body b").count()).toBe(0);
    await g.header("Title").click();
    await expect.poll(() => g.column("Title"), wait).toEqual(["Home", "Charlie", "Alpha", "<b>Bold</b> deals", ""]);
    expect(await g.header("Title").textContent()).toBe("Title ↓");

    const statuses = await g.column("Status");
    expect(statuses[4]).toBe("404");
    expect(await g.row(`${origin}/missing`).locator(".status").getAttribute("class")).toBe("status status-4xx");
    expect(await g.row(`${origin}/missing`).locator(".urls-cell").nth(2).textContent()).toBe("Non-200");

    await page.getByPlaceholder("Filter by URL or title…").fill("ALPHA");
    await expect.poll(() => g.count(), wait).toBe("1 URLs");
    expect(await g.column("URL")).toEqual([`${origin}/a-page`]);
    await page.getByPlaceholder("Filter by URL or title…").fill("");
    await expect.poll(() => g.count(), wait).toBe("5 URLs");
    await screenshot(page, "urls-grid");
  });

  it("switches views and types, with the counts of the view", async () => {
    const { page } = stack;
    const g = grid(page);
    await expect.poll(() => typeList(page), wait).toEqual(["All types (6)", "HTML (5)", "CSS (1)"]);

    await page.getByRole("button", { name: "External", exact: true }).click();
    await expect.poll(() => g.count(), wait).toBe("1 URLs");
    expect(await g.column("URL")).toEqual([`${external}/ext`]);
    await expect.poll(() => typeList(page), wait).toEqual(["All types (1)", "HTML (1)"]);

    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.getByLabel("Resource type").selectOption("");
    await expect.poll(() => g.count(), wait).toBe("7 URLs");
    await page.getByLabel("Resource type").selectOption("css");
    await expect.poll(() => g.column("URL"), wait).toEqual([`${origin}/style.css`]);
    await page.getByLabel("Column preset").selectOption("Performance");
    expect(await g.column("Content type")).toEqual(["text/css"]);

    await page.getByRole("button", { name: "Internal", exact: true }).click();
    await page.getByLabel("Resource type").selectOption("html");
    await page.getByLabel("Column preset").selectOption("SEO basics");
    await expect.poll(() => g.count(), wait).toBe("5 URLs");
  });

  it("shows the extractor's values in the Custom extraction columns", async () => {
    const { page } = stack;
    const g = grid(page);
    expect(await page.getByLabel("Column preset").locator("option").allTextContents()).toEqual([
      "SEO basics", "Structure", "Performance", "Custom extraction",
    ]);
    await g.header("URL").click(); // back to the URL order
    await page.getByLabel("Column preset").selectOption("Custom extraction");
    await expect.poll(() => page.locator(".urls-head").allTextContents(), wait).toEqual(["URL ↑", "Price"]);
    await expect.poll(() => g.column("Price"), wait).toEqual(["9.99", "1.00", "2.50", "3.75", ""]);
    await g.header("Price").click();
    await expect.poll(() => g.column("Price"), wait).toEqual(["1.00", "2.50", "3.75", "9.99", ""]);
    await page.getByLabel("Column preset").selectOption("SEO basics");
  });

  it("opens a row in the detail panel and walks its links", async () => {
    const { page } = stack;
    const g = grid(page);
    const panel = page.locator(".resource-detail");
    await g.row(`${origin}/`).click();
    await expect.poll(() => panel.locator(".detail-url").textContent(), wait).toBe(`${origin}/`);
    await expect.poll(() => panel.locator(".detail-facts span").allTextContents(), wait).toEqual([
      "200", "Indexable", expect.stringMatching(/^\d+ B$/), "Internal",
    ]);
    expect(await g.row(`${origin}/`).getAttribute("class")).toContain("selected");
    const field = (label: string) =>
      panel.locator(".detail-field").filter({ has: page.locator("dt", { hasText: label }) }).locator("dd");
    expect(await field("Title").textContent()).toBe("Home");
    expect(await field("Crawl depth").textContent()).toBe("0");
    expect(await field("Content type").textContent()).toBe("text/html; charset=utf-8");
    await screenshot(page, "urls-detail-panel");

    // Follow an outlink with Outlinks kept.
    await panel.getByRole("tab", { name: /^Outlinks \d+$/ }).click();
    const links = panel.locator(".detail-links tr");
    await links.filter({ hasText: `${origin}/c-page` }).first().click();
    await expect.poll(() => panel.locator(".detail-url").textContent(), wait).toBe(`${origin}/c-page`);
    await expect.poll(() => panel.locator(".detail-tabs .tab.active").textContent(), wait).toBe("Outlinks 1");
    await expect.poll(() => links.allTextContents(), wait).toEqual([`a${origin}//`]);
    await expect.poll(() => g.row(`${origin}/c-page`).getAttribute("class"), wait).toContain("selected");

    // Back home through the link, then to an external URL that was never fetched.
    await links.first().click();
    await expect.poll(() => panel.locator(".detail-url").textContent(), wait).toBe(`${origin}/`);
    await expect.poll(() => links.filter({ hasText: "/nofollow" }).count(), wait).toBe(1);
    await links.filter({ hasText: "/nofollow" }).click();
    await expect.poll(() => panel.locator(".detail-url").textContent(), wait).toBe(`${external}/nofollow`);
    await expect
      .poll(() => panel.locator(".detail-facts span").allTextContents(), wait)
      .toEqual(["–", "Indexable", "–", "External"]);
    await panel.getByRole("tab", { name: "Details" }).click();
    expect(await panel.locator(".detail-field").count()).toBe(0);
    expect(await panel.locator("a, [href]").count()).toBe(0);

    await panel.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => panel.count(), wait).toBe(0);
  });
});
