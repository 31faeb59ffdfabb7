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
//   of the render it causes, style and layout included (the percentiles over
//   every event of the crawl).
// Options: BENCH_URLS (default 100000), BENCH_HOSTS (20).

import type { IncomingMessage, ServerResponse } from "node:http";
import {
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

// Measures, in the page. Progress events: the listener is wrapped; a message
// posted after it runs after the render task it scheduled, and reading the
// layout there includes style and layout. First paint: the first animation
// frame after the frame shows what `painted` looks for.
const probe = `
  (() => {
    const bench = (window.__bench = { samples: [], paint: null });
    const add = EventSource.prototype.addEventListener;
    EventSource.prototype.addEventListener = function (type, listener, options) {
      if (type !== "crawl-progress") return add.call(this, type, listener, options);
      return add.call(this, type, function (event) {
        const start = performance.now();
        listener.call(this, event);
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          void document.body.offsetHeight;
          bench.samples.push(performance.now() - start);
        };
        channel.port2.postMessage(0);
      }, options);
    };
    // What counts as shown: the empty project, its live view, or its crawl list.
    const want = sessionStorage.getItem("bench-want") ?? "empty";
    const shown = { empty: ".view .empty", live: ".view .live", crawls: "select.select:not([disabled])" }[want];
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
  paint: number | null;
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

async function samples(page: Page): Promise<number[]> {
  return page.evaluate(() => (window as unknown as { __bench: Bench }).__bench.samples);
}

function percentile(sorted: number[], p: number): number {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const round = (n: number) => Math.round(n * 10) / 10;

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
    res
      .writeHead(200, { "Content-Type": "text/html; charset=utf-8" })
      .end(`<!doctype html><html><head><title>Page ${n}</title></head><body><h1>Page ${n}</h1><ul>${links.join("")}</ul></body></html>`);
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
      all.push(...(await samples(page)));
      await page.evaluate(() => sessionStorage.setItem("bench-want", "live"));
      await page.reload();
      paintDuring = await firstPaint(page);
    }
    await crawlButton.waitFor({ timeout: 30 * 60_000 });
    const crawlSeconds = (Date.now() - started) / 1000;
    all.push(...(await samples(page)));
    await page.evaluate(() => sessionStorage.setItem("bench-want", "crawls"));
    await page.reload();
    const paintAfter = await firstPaint(page);
    await app.close();

    const crawls = await host.invoke<{ crawled: number; outcome: string }[]>("list_crawls", { projectId: project.id });
    const sorted = all.slice().sort((a, b) => a - b);
    console.log(
      JSON.stringify(
        {
          urls: URLS,
          hosts: HOSTS,
          crawl: { outcome: crawls[0]?.outcome, crawled: crawls[0]?.crawled, seconds: round(crawlSeconds) },
          first_paint_ms: { before_crawl: round(paintBefore), during_crawl: paintDuring === null ? null : round(paintDuring), after_crawl: round(paintAfter) },
          progress_events: sorted.length,
          main_thread_ms_per_event: {
            p50: round(percentile(sorted, 50)),
            p95: round(percentile(sorted, 95)),
            max: round(sorted.at(-1) ?? NaN),
          },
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
