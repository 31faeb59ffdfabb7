// Front-end benchmark of the URLs grid, run on demand from apps/desktop/frontend:
//
//   MARROWLARK_BIN=build/release/bin/marrowlark npm run bench:urls
//
// Registers the synthetic crawl of 1,000,000 internal and 200,000 external
// URLs (bench/grid_fixture, e2e/gridFixture.ts) in a fresh data folder, opens
// it in chromium on the URLs tab (All view, all types) and then scrolls step
// by step, jumps to random places and to both ends, under two orders (URL,
// and title descending). Measured inside the page, per page of 200 rows: the
// time from the page's request to the first frame painted with rows of it
// (its request answered, the rows built, style, layout and paint done); the
// answer time and the time from the answer to the painted rows (the front
// end's own share) are reported beside it. Printed as JSON: count, median,
// p95 and max per scenario. The goal is under 100 ms; nothing is asserted.
// Options: BENCH_STEPS (default 40 scroll steps), BENCH_JUMPS (40).

import { FIXTURE_TOTAL, gridFixtureTool, registerLargeCrawl } from "../../apps/desktop/frontend/e2e/gridFixture";
import { marrowlarkBinary, openApp, type Page, startHost } from "../../apps/desktop/frontend/e2e/harness";

const STEPS = Number(process.env.BENCH_STEPS ?? 40);
const JUMPS = Number(process.env.BENCH_JUMPS ?? 40);

// In the page: each crawl_resources request is timed from the call to the
// frame that first shows a filled row of its page. A frame's rows are on
// screen once the frame's animation callbacks and paint have run: a message
// posted from requestAnimationFrame arrives after that paint.
const probe = `
  (() => {
    const bench = (window.__gridBench = { samples: [], answers: [], renders: [], dropped: 0 });
    const fetch0 = window.fetch;
    const shown = (first, last) => {
      for (const row of document.querySelectorAll(".urls-row:not(.urls-row-pending)")) {
        const i = Number(row.getAttribute("aria-rowindex")) - 1;
        if (i >= first && i <= last) return true;
      }
      return false;
    };
    window.fetch = async function (input, init) {
      const body = init && typeof init.body === "string" ? init.body : "";
      if (!body.includes('"crawl_resources"')) return fetch0.call(this, input, init);
      const { offset, limit } = JSON.parse(body).args;
      const start = performance.now();
      const response = await fetch0.call(this, input, init);
      const answered = performance.now();
      const deadline = answered + 5000;
      const look = () => {
        if (shown(offset, offset + limit - 1)) {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => {
            const painted = performance.now();
            bench.samples.push(painted - start);
            bench.answers.push(answered - start);
            bench.renders.push(painted - answered);
          };
          requestAnimationFrame(() => channel.port2.postMessage(0));
        } else if (performance.now() > deadline) {
          bench.dropped += 1; // scrolled away before its rows were built
        } else {
          requestAnimationFrame(look);
        }
      };
      requestAnimationFrame(look);
      return response;
    };
  })();
`;

interface GridBench {
  samples: number[];
  answers: number[];
  renders: number[];
  dropped: number;
}

const read = (page: Page) => page.evaluate(() => (window as unknown as { __gridBench: GridBench }).__gridBench);
const clear = (page: Page) =>
  page.evaluate(() => {
    const b = (window as unknown as { __gridBench: GridBench }).__gridBench;
    b.samples.length = 0;
    b.answers.length = 0;
    b.renders.length = 0;
    b.dropped = 0;
  });

function percentile(sorted: number[], p: number): number {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const round = (n: number) => Math.round(n * 10) / 10;

function summary(values: number[]) {
  const sorted = values.slice().sort((a, b) => a - b);
  return {
    pages: sorted.length,
    median: round(percentile(sorted, 50)),
    p95: round(percentile(sorted, 95)),
    max: round(sorted.at(-1) ?? NaN),
  };
}

/** Waits until the page has seen the scroll, then until every built row is filled. */
async function filled(page: Page) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.waitForFunction(
    () => document.querySelectorAll(".urls-row").length > 0 && document.querySelectorAll(".urls-row-pending").length === 0,
    null,
    { timeout: 10 * 60_000, polling: "raf" },
  );
  // Let the probe's last frame report.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 50))));
}

/** A fixed sequence of pseudo-random fractions, the same on every run. */
function fractions(n: number): number[] {
  let x = 0x2545f491;
  const out: number[] = [];
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out.push((x >>> 0) / 2 ** 32);
  }
  return out;
}

async function scenario(page: Page, name: string, run: () => Promise<void>) {
  const started = Date.now();
  await clear(page);
  await run();
  const b = await read(page);
  console.error(`${name}: ${b.samples.length} pages in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  return {
    request_to_rows_painted_ms: summary(b.samples),
    request_to_answer_ms: summary(b.answers),
    answer_to_rows_painted_ms: summary(b.renders),
    dropped: b.dropped,
  };
}

async function main() {
  const binary = marrowlarkBinary(["build/release", "build/asan"]);
  if (!binary) throw new Error("no marrowlark binary: build it or set MARROWLARK_BIN");
  const tool = gridFixtureTool(["build/release", "build/asan"]);
  if (!tool) throw new Error("no grid_fixture tool: build it or set MARROWLARK_GRID_FIXTURE");
  const host = await startHost(binary);
  try {
    const built = Date.now();
    await registerLargeCrawl(host, tool);
    const fixtureSeconds = (Date.now() - built) / 1000;
    const app = await openApp(host, async (page) => {
      await page.addInitScript(probe);
    });
    const { page } = app;
    await page.getByRole("tab", { name: "URLs", exact: true }).click();
    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.getByLabel("Resource type").selectOption("");
    await page.locator(".urls-count", { hasText: "1,200,000 URLs" }).waitFor({ timeout: 120_000 });
    await filled(page);
    const scroller = page.locator(".urls-scroll");
    const scrollTo = async (fraction: number) => {
      await scroller.evaluate((el, f) => {
        el.scrollTop = f * (el.scrollHeight - el.clientHeight);
      }, fraction);
      await filled(page);
    };

    const results: Record<string, unknown> = {};
    for (const order of ["url", "title desc"]) {
      if (order === "title desc") {
        const title = page.locator(".urls-head", { hasText: "Title" });
        await title.click();
        await title.click();
        await page.locator(".urls-head", { hasText: "Title ↓" }).waitFor();
        await filled(page);
      }
      results[`${order}: scroll steps`] = await scenario(page, `${order}: scroll steps`, async () => {
        for (let i = 0; i < STEPS; i++) {
          await scroller.evaluate((el) => {
            el.scrollTop += el.clientHeight * 3;
          });
          await filled(page);
        }
      });
      results[`${order}: jumps`] = await scenario(page, `${order}: jumps`, async () => {
        for (const f of fractions(JUMPS)) await scrollTo(f);
      });
      results[`${order}: End and Home`] = await scenario(page, `${order}: End and Home`, async () => {
        // Keyboard scrolling may be animated: wait for the row at either end.
        await scroller.focus();
        await page.keyboard.press("End");
        await page.locator(`.urls-row[aria-rowindex="${FIXTURE_TOTAL}"]`).waitFor({ timeout: 10 * 60_000 });
        await filled(page);
        await page.keyboard.press("Home");
        await page.locator('.urls-row[aria-rowindex="1"]').waitFor({ timeout: 10 * 60_000 });
        await filled(page);
      });
    }
    await app.close();
    console.log(JSON.stringify({ urls: FIXTURE_TOTAL, fixture_seconds: round(fixtureSeconds), ...results }, null, 2));
  } finally {
    await host.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
