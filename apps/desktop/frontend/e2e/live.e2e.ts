// Live crawls against the real program: a crawl held back by the test site
// step by step (start, rows, pause, resume, switching projects, stop), a
// one-page crawl that ends before its start answer, and a crawl longer than
// the live table.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Crawl, Project } from "../src/types";
import {
  afterRender,
  holdAnswers,
  html,
  marrowlarkBinary,
  quickCrawl,
  screenshot,
  setSettings,
  type Stack,
  startSite,
  startStack,
  toolbarButton,
  until,
} from "./harness";

function project(page: Page, startUrl: string) {
  return page.locator(`.project[title="${startUrl}"]`);
}

describe.skipIf(!marrowlarkBinary())("live view", () => {
  let stack: Stack;
  let shopProject: Project;
  let otherProject: Project;

  beforeAll(async () => {
    stack = await startStack(
      {
        "/robots.txt": { type: "text/plain", body: "User-agent: *\nDisallow: /private\n", held: true },
        "/Shop": {
          body: html("Shop", [
            "Shop/a", "/Shop/markup", "/missing", "/broken", "/private/x", "/Shop/slow", "/Shop/c", "/Shop/d",
          ]),
        },
        "/Shop/a": { body: html("A", ["/Shop/b"]) },
        "/Shop/markup": { body: html("<b>Bold</b> deals &amp; more") },
        "/missing": { status: 404, body: html("Gone") },
        "/broken": { status: 500, body: html("Broken") },
        "/Shop/slow": { body: html("Slow"), held: true },
        "/Shop/c": { body: html("C"), held: true },
        "/Shop/d": { body: html("D"), held: true },
        "/Shop/b": { body: html("B") },
      },
      async (host, shop) => {
        shopProject = await host.invoke<Project>("create_project", { startUrl: `${shop.origin}/Shop` });
        otherProject = await host.invoke<Project>("create_project", { startUrl: `http://localhost:${shop.port}/other` });
        // One request at a time, so the site decides what the crawl is doing.
        await setSettings(host, shopProject.id, { ...quickCrawl, concurrency: 1, scope: "subdomain" });
      },
    );
  });

  afterAll(() => stack?.close());

  it("shows a crawl from its start to its rows, newest first", async () => {
    const { page, site: shop } = stack;
    await expect.poll(() => page.locator(".toolbar-title h1").textContent()).toBe("127.0.0.1");
    await toolbarButton(page, "Crawl").click();
    await expect.poll(() => page.locator(".view").textContent()).toContain("Starting the crawl…");
    expect(await page.locator(".view").textContent()).toContain("Fetching robots.txt and sitemaps.");
    expect(await page.locator(".tab.active").textContent()).toBe("Live");
    expect(await page.locator(".statusbar").textContent()).toContain("● Crawling Starting…");
    expect(await project(page, shopProject.start_url).locator(".dot-live").count()).toBe(1);

    // The program reports fetches at most every 200 ms, when a fetch ends:
    // the last ones wait for the next. Hold the crawl at /Shop/slow, then let
    // it end after a pause, so that it reports everything before it.
    shop.release("/robots.txt");
    await shop.requested("/Shop/slow");
    await new Promise((r) => setTimeout(r, 300));
    shop.release("/Shop/slow");
    await shop.requested("/Shop/c");
    const rows = page.locator(".live-table tbody tr");
    await expect.poll(() => rows.count(), { timeout: 30_000 }).toBe(7);

    // Newest first: the reverse of the order the site answered in (the
    // robots.txt block has no request of its own).
    const urls = await rows.locator("td:nth-child(2)").allTextContents();
    const fetched = shop.requests.filter((p) => p !== "/robots.txt" && p !== "/Shop/c");
    expect(urls.filter((u) => u !== "/private/x").reverse()).toEqual(fetched);
    expect(urls).toContain("/private/x");
    expect(await rows.locator("td:nth-child(2)").first().getAttribute("title")).toBe(`${shop.origin}/Shop/slow`);

    const row = (path: string) => rows.filter({ has: page.locator("td:nth-child(2)", { hasText: path }) });
    expect(await row("/missing").locator("td").first().textContent()).toBe("404");
    expect(await row("/missing").locator("td").first().getAttribute("class")).toBe("status status-4xx");
    expect(await row("/broken").locator("td").first().textContent()).toBe("500");
    expect(await row("/private/x").locator("td").first().textContent()).toBe("robots");
    expect(await row("/private/x").locator("td").first().getAttribute("class")).toBe("status status-none");
    const title = row("/Shop/markup").locator("td").nth(3);
    expect(await title.textContent()).toBe("<b>Bold</b> deals & more");
    expect(await title.locator("b").count()).toBe(0);
    expect(await row("/Shop/a").locator("td").nth(2).textContent()).toBe("HTML");

    const bar = page.getByRole("progressbar", { name: "Crawl progress" });
    const share = Number(await bar.getAttribute("aria-valuenow"));
    expect(share).toBeGreaterThan(0);
    expect(share).toBeLessThan(100);
    const stat = (label: string) => page.locator(".live-stat", { hasText: label }).locator(".live-stat-n");
    expect(await stat("4xx").textContent()).toBe("1");
    expect(await stat("5xx").textContent()).toBe("1");
    expect(await page.locator(".live-numbers").textContent()).toMatch(
      /^\d+crawled · \d+ waiting · \d+\.\d\/s · \d+s · limit 10,000 URLs$/,
    );
    expect(await page.locator(".statusbar").textContent()).toMatch(
      /● Crawling \d+ crawled · \d+ pending · \d+ internal · \d+ errors · \d+s · \d+\.\d\/s/,
    );
    await screenshot(page, "live-view");
  });

  it("pauses, then offers Finish and Resume; resumes", async () => {
    const { page, site: shop } = stack;
    await toolbarButton(page, "Pause").click();
    shop.release("/Shop/c");
    await expect.poll(() => toolbarButton(page, "Resume").isVisible(), { timeout: 30_000 }).toBe(true);
    expect(await toolbarButton(page, "Finish").isVisible()).toBe(true);
    expect(await page.locator(".paused-note").textContent()).toMatch(/^Crawl #1 paused · \d+ URLs$/);
    expect(await page.locator(".view").textContent()).toContain(
      "This crawl is paused. Resume it, or finish it to see results so far.",
    );
    expect(await page.locator(".tab", { hasText: "Live" }).count()).toBe(0);
    expect(await project(page, shopProject.start_url).locator(".dot-live").count()).toBe(0);

    await toolbarButton(page, "Resume").click();
    await expect.poll(() => page.locator(".tab.active").textContent()).toBe("Live");
    expect(await page.locator(".statusbar").textContent()).toContain("● Crawling");
    await shop.requested("/Shop/d");
    expect(await toolbarButton(page, "Pause").isVisible()).toBe(true);
  });

  it("keeps the live crawl across a reload and project switches, and returns the controls when it stops", async () => {
    const { page, site: shop } = stack;
    // Held at /Shop/d, the crawl sends no progress: after a reload only its
    // crawl list tells that it runs.
    await page.reload();
    await expect.poll(() => toolbarButton(page, "Stop").isVisible()).toBe(true);
    expect(await page.locator(".statusbar").textContent()).toContain("● Crawling");
    await project(page, otherProject.start_url).click();
    await expect.poll(() => page.locator(".toolbar-title h1").textContent()).toBe("localhost");
    expect(await toolbarButton(page, "Crawl").isVisible()).toBe(true);
    expect(await project(page, shopProject.start_url).locator(".dot-live").count()).toBe(1);

    await project(page, shopProject.start_url).click();
    await expect.poll(() => toolbarButton(page, "Stop").isVisible()).toBe(true);
    await toolbarButton(page, "Stop").click();
    shop.release("/Shop/d");
    await expect.poll(() => toolbarButton(page, "Crawl").isVisible(), { timeout: 30_000 }).toBe(true);
    expect(await page.locator(".statusbar").textContent()).not.toContain("Crawling");
    // The crawl list is read again once the crawl has ended; it may land
    // after the controls came back.
    await expect.poll(() => page.locator("select.select option").first().textContent()).toMatch(/ · stopped$/);
    expect(await project(page, shopProject.start_url).locator(".dot-live").count()).toBe(0);
  });

  it("leaves no live entry for a crawl that ends before its start answer", async () => {
    const { page, host } = stack;
    const one = await startSite({ "/": { body: html("Only page") } });
    try {
      const created = await host.invoke<Project>("create_project", { startUrl: `${one.origin}/` });
      await setSettings(host, created.id, quickCrawl);
      await page.reload();
      await project(page, created.start_url).click();
      await expect.poll(() => toolbarButton(page, "Crawl").isVisible()).toBe(true);

      const held = await holdAnswers(page, (command) => command === "start_crawl");
      await toolbarButton(page, "Crawl").click();
      const answer = await held.next();
      await until(
        () => host.invoke<Crawl[]>("list_crawls", { projectId: created.id }),
        (list) => list.length === 1 && list[0].outcome === "completed",
      );
      // The page has seen the crawl end before it learns the crawl's id.
      await expect.poll(() => page.locator("select.select option").first().textContent()).toMatch(/^Crawl #1 · /);
      const answered = page.waitForResponse((r) => r.request().postData()?.includes("start_crawl") ?? false);
      answer.release();
      await answered;
      await afterRender(page);
      expect(await toolbarButton(page, "Crawl").isVisible()).toBe(true);
      expect(await page.locator(".statusbar").textContent()).not.toContain("Crawling");
      expect(await page.locator(".tab", { hasText: "Live" }).count()).toBe(0);
      expect(await project(page, created.start_url).locator(".dot-live").count()).toBe(0);
      await page.unroute("**/invoke");
    } finally {
      await one.close();
    }
  });

  it("shows the latest 500 fetches of a longer crawl, with the note", async () => {
    const { page, host } = stack;
    const paths = Array.from({ length: 599 }, (_, i) => `/p/${i + 1}`);
    const pages: Record<string, { body: string; held?: boolean }> = {
      "/": { body: html("Many", [...paths, "/hold"]) },
      "/hold": { body: html("Held"), held: true },
    };
    for (const p of paths) pages[p] = { body: html(`Page ${p}`) };
    const many = await startSite(pages);
    try {
      const created = await host.invoke<Project>("create_project", { startUrl: `${many.origin}/` });
      await setSettings(host, created.id, { ...quickCrawl, concurrency: 10 });
      await page.reload();
      await project(page, created.start_url).click();
      await expect.poll(() => toolbarButton(page, "Crawl").isVisible()).toBe(true);
      await toolbarButton(page, "Crawl").click();
      // Reports come at most every 200 ms: wait for one past 500 fetches.
      // The table has a row for each (only those in view are built).
      const table = page.locator(".live-table");
      await expect.poll(() => table.getAttribute("aria-rowcount"), { timeout: 60_000 }).toBe("501");
      expect(await page.locator(".live-note").textContent()).toBe(
        "Showing the latest 500 URLs. All of them are in the URLs tab when the crawl finishes.",
      );
      const crawled = Number((await page.locator(".live-numbers .live-big").textContent())!.replace(/,/g, ""));
      expect(crawled).toBeGreaterThanOrEqual(500);
      expect(crawled).toBeLessThanOrEqual(600);
      // The newest row is the latest fetch the page was told of.
      const newest = await page.locator(".live-table tbody tr td:nth-child(2)").first().textContent();
      expect(many.requests).toContain(newest);
      // Scrolled to the end, the last row is the 500th: each fetch is one row.
      await page.locator(".live-table-wrap").evaluate((wrap) => wrap.scrollTo(0, wrap.scrollHeight));
      const last = page.locator(".live-table tbody tr[aria-rowindex]").last();
      await expect.poll(() => last.getAttribute("aria-rowindex")).toBe("501");
      expect(many.requests).toContain(await last.locator("td:nth-child(2)").textContent());
      expect(await page.locator(".live-table tbody tr[aria-rowindex]").count()).toBeLessThan(100);
      many.release("/hold");
      await expect.poll(() => toolbarButton(page, "Crawl").isVisible(), { timeout: 30_000 }).toBe(true);
    } finally {
      await many.close();
    }
  });
});
