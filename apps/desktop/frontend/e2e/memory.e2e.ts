// The page's memory over a long session: a project with two finished crawls
// of a few hundred pages and a second project crawling an endless site,
// slowly, for as long as the test runs. The user goes through every tab of
// the finished project and over to the live one and back, a couple of
// hundred times; after a forced collection the page's JS heap, DOM nodes and
// event listeners must be where they were after the first rounds, give or
// take a margin, rather than growing with the rounds.

import type { CDPSession, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Project } from "../src/types";
import { afterRender, html, marrowlarkBinary, quickCrawl, type Stack, startStack, until } from "./harness";

const DOCS_PAGES = 300;

interface Figures {
  heap: number;
  nodes: number;
  listeners: number;
}

/** The page's figures after a full collection. */
async function measure(cdp: CDPSession): Promise<Figures> {
  // Twice: what the first collection frees can hold more.
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const get = (name: string) => metrics.find((m) => m.name === name)?.value ?? Number.NaN;
  return { heap: get("JSHeapUsedSize"), nodes: get("Nodes"), listeners: get("JSEventListeners") };
}

/**
 * `rounds` times: every tab of the open project (each view mounts, starts
 * its loads and goes again, as a user clicking through would), then the live
 * project and back. Runs in the page, so a round takes a few frames.
 */
function rounds(page: Page, count: number, docs: string, live: string): Promise<string[]> {
  return page.evaluate(
    async ({ count, docs, live }) => {
      const problems: string[] = [];
      const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));
      const click = (selector: string, text: string) => {
        const el = [...document.querySelectorAll<HTMLElement>(selector)].find((e) => e.textContent?.trim() === text);
        if (el) el.click();
        else if (problems.length < 5) problems.push(`no ${selector} ${text}`);
      };
      for (let round = 0; round < count; round++) {
        for (const tab of ["Overview", "URLs", "Findings", "Compare", "SQL"]) {
          click(".tabs [role=tab]", tab);
          await frame();
          // Every other round lets the view's answers arrive before it goes.
          if (round % 2 === 1) await sleep(15);
        }
        click(".project-list .project", live);
        await frame();
        await sleep(10);
        click(".project-list .project", docs);
        await frame();
      }
      return problems;
    },
    { count, docs, live },
  );
}

describe.skipIf(!marrowlarkBinary())("the page's memory over many tab and project switches", () => {
  let stack: Stack;

  beforeAll(async () => {
    const pages: Record<string, { body: string }> = {
      "/docs/": { body: html("Docs", Array.from({ length: DOCS_PAGES }, (_, i) => `/docs/p/${i}`)) },
    };
    for (let i = 0; i < DOCS_PAGES; i++) {
      pages[`/docs/p/${i}`] = { body: html(`Page ${i}`, ["/docs/", `/docs/p/${(i + 1) % DOCS_PAGES}`]) };
    }
    stack = await startStack(pages, async (host, site) => {
      // An endless site for the crawl that stays live: every page links three more.
      site.set("/robots.txt", { type: "text/plain", body: "" });
      const livePage = (i: number) =>
        html(`Live ${i}`, [3 * i + 1, 3 * i + 2, 3 * i + 3].map((j) => `/live/${j}`));
      for (let i = 0; i < 5000; i++) site.set(`/live/${i}`, { body: livePage(i) });

      const project = async (name: string, start: string, rps: number) => {
        const created = await host.invoke<Project>("create_project", { startUrl: `${site.origin}${start}` });
        const config = { ...JSON.parse(created.config_json), ...quickCrawl, max_rps: rps };
        await host.invoke("update_project", { projectId: created.id, name, config, keepCrawls: 10 });
        return created.id;
      };
      const docs = await project("Docs", "/docs/", 100);
      for (let n = 1; n <= 2; n++) {
        await host.invoke("start_crawl", { projectId: docs });
        await until(
          () => host.invoke<{ outcome: string }[]>("list_crawls", { projectId: docs }),
          (list) => list.filter((c) => c.outcome === "completed").length === n,
        );
      }
      const live = await project("Live", "/live/0", 20);
      await host.invoke("start_crawl", { projectId: live });
    });
  }, 180_000);

  afterAll(() => stack?.close());

  it("keeps the heap, nodes and listeners level", async () => {
    const { page } = stack;
    await expect.poll(() => page.locator(".project-list .project").count()).toBe(2);
    await page.locator(".project-list .project", { hasText: "Docs" }).click();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");

    // Each measurement is taken on the same screen: the finished project's
    // Overview, loaded.
    const onOverview = async () => {
      await page.getByRole("tab", { name: "Overview", exact: true }).click();
      await expect.poll(() => page.locator(".overview .tiles").count()).toBe(2);
      await afterRender(page);
      return measure(cdp);
    };

    expect(await rounds(page, 30, "Docs", "Live")).toEqual([]);
    const before = await onOverview();
    const seen: Figures[] = [before];
    for (let batch = 0; batch < 2; batch++) {
      expect(await rounds(page, 50, "Docs", "Live")).toEqual([]);
      seen.push(await onOverview());
    }
    const after = seen[seen.length - 1];
    const report = JSON.stringify(seen);
    // What the browser itself keeps (compiled code, timing records) grows
    // the heap a little with the rounds, about 0.4 MB over these hundred.
    // A view's nodes or a window listener kept per round shows at once, and
    // anything kept per round of 10 KB or more passes the heap's margin.
    expect(after.heap, report).toBeLessThan(before.heap * 1.25);
    expect(after.nodes, report).toBeLessThanOrEqual(before.nodes + 50);
    expect(after.listeners, report).toBeLessThanOrEqual(before.listeners + 10);
  });
});
