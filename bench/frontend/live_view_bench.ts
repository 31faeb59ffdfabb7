// Front-end benchmark, run on demand from apps/desktop/frontend:
//
//   npm run bench:live
//
// The program is the repository's build/release/bin/marrowlark (a release
// build), else build/asan/bin/marrowlark; MARROWLARK_BIN names another one
// (a path relative to apps/desktop/frontend, or an absolute one).
// Crawls a generated site of 100,000 URLs on 20 host names below one domain
// (h0.bench.localhost ... h19.bench.localhost, all on 127.0.0.1; domain scope,
// 50 parallel requests, 100 per second per host) through the loopback host,
// with the front end open in chromium on the live view, and prints as JSON:
// - first paint with the project selected: from navigation start until the
//   project's toolbar is on screen with, before the crawl, its empty state,
//   during it, its live view with the latest progress, and after it, its
//   crawl list;
// - main-thread time per progress event: from the event's arrival to the end
//   of what it causes (the percentiles over every event of the crawl); the
//   first of a crawl is drawn at once, the others only taken in;
// - main-thread time per live beat (the page draws live crawls once a
//   second): from the beat to the end of the render it causes, style and
//   layout included (the percentiles over every beat of the crawl).
// - after the crawl, on its findings (each page gives one or two: pages
//   deeper than four clicks, and every other page lacks a description):
//   from navigation start until the Overview tiles are on screen; each tab
//   switch (Overview to Findings, back, and to URLs and back when that tab
//   shows rows) until its content is drawn; the first Findings page (from
//   the switch until its rows are drawn); and frame times while scrolling
//   through 20,000 loaded findings (an open group of one template).
// Options: BENCH_URLS (default 100000), BENCH_HOSTS (20), BENCH_FINDINGS
// (20000, loaded before scrolling).

import type { IncomingMessage, ServerResponse } from "node:http";
import { loadavg } from "node:os";
import {
  type Host,
  marrowlarkBinary,
  openApp,
  type Page,
  setSettings,
  startHost,
  startSite,
} from "../../apps/desktop/frontend/e2e/harness";

const URLS = Number(process.env.BENCH_URLS ?? 100_000);
const HOSTS = Number(process.env.BENCH_HOSTS ?? 20);
const FANOUT = 10;
const LOADED_FINDINGS = Number(process.env.BENCH_FINDINGS ?? 20_000);

// Measures, in the page. Progress events and beats (every interval timer's
// callback; the beat is the only one that fires during a crawl): the
// listener or callback is wrapped; a message posted after it runs after the
// render task it scheduled, and reading the layout there includes style and
// layout. First paint: the first animation
// frame after the frame shows what `painted` looks for.
const probe = `
  (() => {
    const bench = (window.__bench = { samples: [], beats: [], paint: null });
    const measured = (list, run) => {
      const start = performance.now();
      run();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        void document.body.offsetHeight;
        list.push(performance.now() - start);
      };
      channel.port2.postMessage(0);
    };
    const interval = window.setInterval;
    window.setInterval = function (callback, ms, ...rest) {
      if (typeof callback !== "function") return interval.call(this, callback, ms, ...rest);
      return interval.call(this, (...args) => measured(bench.beats, () => callback(...args)), ms, ...rest);
    };
    const add = EventSource.prototype.addEventListener;
    EventSource.prototype.addEventListener = function (type, listener, options) {
      if (type !== "crawl-progress") return add.call(this, type, listener, options);
      return add.call(this, type, function (event) {
        measured(bench.samples, () => listener.call(this, event));
      }, options);
    };
    // What counts as shown: the empty project, its live view, or its crawl list.
    const want = sessionStorage.getItem("bench-want") ?? "empty";
    const shown = {
      empty: ".view .empty",
      live: ".view .live",
      crawls: "select.select:not([disabled])",
      tiles: ".view .overview .tile",
    }[want];
    const painted = () => document.querySelector(".toolbar-title h1") && document.querySelector(shown);
    const watch = new MutationObserver(() => {
      if (bench.paint !== null || !painted()) return;
      bench.paint = -1;
      requestAnimationFrame(() => requestAnimationFrame(() => { bench.paint = performance.now(); }));
      watch.disconnect();
    });
    document.addEventListener("DOMContentLoaded", () => watch.observe(document.body, { childList: true, subtree: true, attributes: true }));
  })();
`;

interface Bench {
  samples: number[];
  beats: number[];
  paint: number | null;
}

/** 220 words that make the page's text its own. */
function words(n: number): string {
  const out: string[] = [];
  for (let i = 0; i < 220; i++) out.push(`word${(n * 7 + i * 13) % 1000}x${i}`);
  return `Page ${n}: ${out.join(" ")}`;
}

function hostOf(page: number): string {
  return `h${page % HOSTS}.bench.localhost`;
}

async function firstPaint(page: Page): Promise<number> {
  await page.waitForFunction(() => ((window as unknown as { __bench: Bench }).__bench.paint ?? -1) > 0, null, {
    timeout: 60_000,
  });
  return page.evaluate(() => (window as unknown as { __bench: Bench }).__bench.paint!);
}

async function samples(page: Page): Promise<{ events: number[]; beats: number[] }> {
  return page.evaluate(() => {
    const bench = (window as unknown as { __bench: Bench }).__bench;
    return { events: bench.samples, beats: bench.beats };
  });
}

function percentiles(sorted: number[]) {
  return { p50: round(percentile(sorted, 50)), p95: round(percentile(sorted, 95)), max: round(sorted.at(-1) ?? NaN) };
}

function percentile(sorted: number[], p: number): number {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const round = (n: number) => Math.round(n * 10) / 10;

/**
 * Clicks the tab labelled `label` and resolves with the time until
 * `shown` is in the page and the frame after it has been drawn.
 */
async function switchTab(page: Page, label: string, shown: string, timeoutMs = 60_000): Promise<number> {
  return page.evaluate(
    ([label, shown, timeoutMs]) =>
      new Promise<number>((done, fail) => {
        const tab = [...document.querySelectorAll<HTMLElement>(".tab")].find((t) => t.textContent === label);
        if (!tab) return fail(new Error(`no tab ${label}`));
        const start = performance.now();
        // The previous tab's content does not count, even if it matches.
        const before = document.querySelector(".view")?.firstElementChild;
        let seen = false;
        const check = () => {
          if (seen || document.querySelector(".view")?.firstElementChild === before) return;
          if (!document.querySelector(shown)) return;
          seen = true;
          watch.disconnect();
          requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
        };
        const watch = new MutationObserver(check);
        watch.observe(document.body, { childList: true, subtree: true, attributes: true });
        tab.click();
        check();
        setTimeout(() => fail(new Error(`${shown} not shown within ${timeoutMs} ms`)), timeoutMs);
      }),
    [label, shown, timeoutMs] as const,
  );
}

/** Frame intervals while the findings list scrolls down 120 pixels a frame. */
async function scrollFrames(page: Page, frames: number): Promise<number[]> {
  return page.evaluate(
    (frames) =>
      new Promise<number[]>((done) => {
        const box = document.querySelector<HTMLElement>(".findings-scroll")!;
        const out: number[] = [];
        let last = -1;
        const step = (t: number) => {
          if (last >= 0) out.push(t - last);
          last = t;
          box.scrollTop += 120;
          if (out.length < frames && box.scrollTop + box.clientHeight < box.scrollHeight - 1) requestAnimationFrame(step);
          else done(out);
        };
        requestAnimationFrame(step);
      }),
    frames,
  );
}

const FINDINGS_ROWS = ".findings-table tbody tr[data-index]";

/** How long the commands behind the two tabs take on their own, called from here. */
async function commandTimes(host: Host, projectId: number) {
  const [crawl] = await host.invoke<{ id: number }[]>("list_crawls", { projectId });
  const time = async (command: string, args: Record<string, unknown>) => {
    const start = performance.now();
    await host.invoke(command, args);
    return round(performance.now() - start);
  };
  return {
    crawl_overview: await time("crawl_overview", { crawlId: crawl.id }),
    crawl_issues: await time("crawl_issues", { crawlId: crawl.id }),
    finding_rules: await time("finding_rules", { projectId, filter: "open" }),
    list_findings_first: await time("list_findings", { projectId, rule: null, filter: "open", offset: 0, limit: 500 }),
    list_findings_at_19500: await time("list_findings", {
      projectId,
      rule: null,
      filter: "open",
      offset: 19_500,
      limit: 500,
    }),
  };
}

async function measureViews(page: Page) {
  const tabs: Record<string, number | null> = {};
  const firstFindings = await switchTab(page, "Findings", FINDINGS_ROWS);
  tabs.overview_to_findings = firstFindings;
  tabs.findings_to_overview = await switchTab(page, "Overview", ".view .overview .tile");
  // The URLs tab counts once it shows rows of its own.
  const urlsRows = ".view table tbody tr, .view [role=row]";
  try {
    tabs.overview_to_urls = await switchTab(page, "URLs", urlsRows, 15_000);
    tabs.urls_to_overview = await switchTab(page, "Overview", ".view .overview .tile");
  } catch {
    tabs.overview_to_urls = null;
    tabs.urls_to_overview = null;
    await switchTab(page, "Overview", ".view .overview .tile");
  }
  tabs.overview_to_findings_again = await switchTab(page, "Findings", FINDINGS_ROWS);

  // Load pages until enough findings are in, then open the first group.
  const more = page.getByRole("button", { name: /^Load more/ });
  const loaded = async () =>
    page.evaluate(() => {
      const text = document.querySelector(".load-more button")?.textContent ?? "";
      return text;
    });
  const loadMs: number[] = [];
  for (let rows = 500; rows < LOADED_FINDINGS && (await more.count()) > 0; rows += 500) {
    const before = await loaded();
    const start = Date.now();
    await more.click();
    await page.waitForFunction((before) => (document.querySelector(".load-more button")?.textContent ?? "") !== before, before);
    loadMs.push(Date.now() - start);
  }
  await page.locator(".group-row").first().click();
  await page.locator("tr.in-group").first().waitFor();
  const rowsShown = await page.locator(".findings-scroll").evaluate((el) => el.scrollHeight);
  const frames = (await scrollFrames(page, 600)).sort((a, b) => a - b);
  return {
    tab_switch_ms: Object.fromEntries(Object.entries(tabs).map(([k, v]) => [k, v === null ? null : round(v)])),
    first_findings_page_ms: round(firstFindings),
    load_more_ms: { pages: loadMs.length, p50: round(percentile(loadMs.slice().sort((a, b) => a - b), 50)) },
    findings_scroll: {
      list_height_px: rowsShown,
      frames: frames.length,
      p50_ms: round(percentile(frames, 50)),
      p95_ms: round(percentile(frames, 95)),
      max_ms: round(frames.at(-1) ?? NaN),
    },
  };
}

async function main() {
  const binary = marrowlarkBinary(["build/release", "build/asan"]);
  if (!binary) throw new Error("no marrowlark binary: build it or set MARROWLARK_BIN");
  let port = 0;
  const site = await startSite({}, (req: IncomingMessage, res: ServerResponse) => {
    const match = /^\/p\/(\d+)$/.exec(req.url ?? "");
    const n = match ? Number(match[1]) : -1;
    if (n < 0 || n >= URLS || req.headers.host !== `${hostOf(n)}:${port}`) {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
      return true;
    }
    const links: string[] = [];
    for (let child = n * FANOUT + 1; child <= n * FANOUT + FANOUT && child < URLS; child++) {
      links.push(`<li><a href="http://${hostOf(child)}:${port}/p/${child}">Page ${child}</a></li>`);
    }
    // A second inlink for every page but the first two, so that only depth
    // and the description give findings.
    if (n > 1) links.push(`<li><a href="http://${hostOf(n - 1)}:${port}/p/${n - 1}">Previous</a></li>`);
    if (n === 0) links.push(`<li><a href="http://${hostOf(1)}:${port}/p/1">Again</a></li>`);
    const self = `http://${hostOf(n)}:${port}/p/${n}`;
    const description =
      n % 2 === 0
        ? ""
        : `<meta name="description" content="Page number ${n} of the generated benchmark site, written to look like an ordinary page.">`;
    res
      .writeHead(200, { "Content-Type": "text/html; charset=utf-8" })
      .end(
        `<!doctype html><html><head><title>Page ${n} of the generated benchmark site</title>${description}` +
          `<link rel="canonical" href="${self}"></head><body><h1>Page ${n}</h1><p>${words(n)}</p>` +
          `<ul>${links.join("")}</ul></body></html>`,
      );
    return true;
  });
  port = site.port;
  const host = await startHost(binary);
  try {
    const project = await host.invoke<{ id: number }>("create_project", {
      startUrl: `http://${hostOf(0)}:${port}/p/0`,
    });
    await setSettings(host, project.id, {
      scope: "domain",
      concurrency: 50,
      max_rps: 100,
      max_urls: URLS * 2,
      max_depth: 50,
      use_sitemaps: false,
      check_external: false,
    });

    const app = await openApp(host, async (page) => {
      await page.addInitScript(probe);
    });
    const { page } = app;
    const paintBefore = await firstPaint(page);

    const started = Date.now();
    await page.locator(".toolbar").getByRole("button", { name: "Crawl", exact: true }).click();
    await page.locator(".statusbar .live").waitFor();
    const all: number[] = [];
    const beats: number[] = [];
    const collect = async () => {
      const got = await samples(page);
      all.push(...got.events);
      beats.push(...got.beats);
    };
    // Halfway, load the page again while the crawl runs (unless it ended).
    const crawlButton = page.locator(".toolbar").getByRole("button", { name: "Crawl", exact: true });
    await page.waitForFunction(
      (half) =>
        Number((document.querySelector(".live-big")?.textContent ?? "0").replace(/\D/g, "")) >= half ||
        document.querySelector(".statusbar .live") === null,
      URLS / 2,
      { timeout: 30 * 60_000, polling: 500 },
    );
    let paintDuring: number | null = null;
    if (!(await crawlButton.isVisible())) {
      await collect();
      await page.evaluate(() => sessionStorage.setItem("bench-want", "live"));
      await page.reload();
      paintDuring = await firstPaint(page);
    }
    await crawlButton.waitFor({ timeout: 30 * 60_000 });
    const crawlSeconds = (Date.now() - started) / 1000;
    await collect();
    await page.evaluate(() => sessionStorage.setItem("bench-want", "crawls"));
    await page.reload();
    const paintAfter = await firstPaint(page);
    await page.evaluate(() => sessionStorage.setItem("bench-want", "tiles"));
    await page.reload();
    const overviewTiles = await firstPaint(page);
    const views = await measureViews(page);
    const commandsMs = await commandTimes(host, project.id);
    await app.close();

    const crawls = await host.invoke<{ crawled: number; outcome: string }[]>("list_crawls", { projectId: project.id });
    const sorted = all.slice().sort((a, b) => a - b);
    const sortedBeats = beats.slice().sort((a, b) => a - b);
    console.log(
      JSON.stringify(
        {
          urls: URLS,
          hosts: HOSTS,
          crawl: { outcome: crawls[0]?.outcome, crawled: crawls[0]?.crawled, seconds: round(crawlSeconds) },
          first_paint_ms: { before_crawl: round(paintBefore), during_crawl: paintDuring === null ? null : round(paintDuring), after_crawl: round(paintAfter) },
          overview_tiles_ms: round(overviewTiles),
          ...views,
          command_ms: commandsMs,
          load_average: loadavg().map(round),
          progress_events: sorted.length,
          main_thread_ms_per_event: percentiles(sorted),
          live_beats: sortedBeats.length,
          main_thread_ms_per_beat: percentiles(sortedBeats),
        },
        null,
        2,
      ),
    );
  } finally {
    await host.close();
    await site.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
