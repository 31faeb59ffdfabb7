// The URLs grid over 1,200,000 URLs, past the height browsers lay out: a jump
// to the middle asks only for the pages under the built rows, and End shows
// the last URL.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FIXTURE_TOTAL, gridFixtureTool, registerLargeCrawl } from "./gridFixture";
import { type App, type Host, marrowlarkBinary, openApp, screenshot, startHost } from "./harness";

const tool = gridFixtureTool();

describe.skipIf(!marrowlarkBinary() || !tool)("URLs grid over a 1,200,000-URL crawl", () => {
  let host: Host;
  let app: App;
  let crawlId: number;

  beforeAll(async () => {
    host = await startHost();
    crawlId = (await registerLargeCrawl(host, tool!, 1)).crawl_id;
    app = await openApp(host);
  }, 20 * 60_000);

  afterAll(async () => {
    await app?.close();
    await host?.close();
  });

  it("jumps to the middle and to the end of all URLs", async () => {
    const { page } = app;
    await page.getByRole("tab", { name: "URLs", exact: true }).click();
    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.getByLabel("Resource type").selectOption("");
    await expect.poll(() => page.locator(".urls-count").textContent(), { timeout: 5 * 60_000 }).toBe("1,200,000 URLs");

    const offsets: number[] = [];
    page.on("request", (request) => {
      const body = request.postData();
      if (!body?.includes('"crawl_resources"')) return;
      offsets.push((JSON.parse(body) as { args: { offset: number } }).args.offset);
    });
    const scroller = page.locator(".urls-scroll");
    // The rows built, once the grid has caught up with the scroll (`placed`)
    // and every row shows its data. The rows and their state are read in one
    // go: the grid handles a scroll in a later task, and asks for the pages
    // one after the other.
    type Built = { rows: number; pending: number; first: number; last: number };
    const settled = async (placed: (rows: Built) => boolean) => {
      let built: Built = { rows: 0, pending: 0, first: 0, last: 0 };
      const read = () =>
        page.locator(".urls-row").evaluateAll((rows) => {
          const indexes = rows.map((r) => Number(r.getAttribute("aria-rowindex")) - 1);
          const pending = rows.filter((r) => r.classList.contains("urls-row-pending")).length;
          return { rows: rows.length, pending, first: Math.min(...indexes), last: Math.max(...indexes) };
        });
      await expect
        .poll(async () => {
          built = await read();
          return built.rows > 0 && built.pending === 0 && placed(built);
        }, { timeout: 5 * 60_000 })
        .toBe(true);
      return built;
    };
    const sortedOffsets = () => [...offsets].sort((a, b) => a - b);

    await scroller.evaluate((el) => {
      el.scrollTop = (el.scrollHeight - el.clientHeight) / 2;
    });
    // Until the scroll is handled, the rows at the top stay built, all loaded.
    const middle = await settled((rows) => rows.first > 0);
    expect(Math.abs((middle.first + middle.last) / 2 - FIXTURE_TOTAL / 2)).toBeLessThan(100);
    const pages = new Set<number>();
    for (let p = Math.floor(middle.first / 200); p <= Math.floor(middle.last / 200); p++) pages.add(p * 200);
    // Every page was asked for before its rows could show; the test hears of
    // the requests through the browser's own channel, which may lag.
    await expect.poll(sortedOffsets, { timeout: 60_000 }).toEqual([...pages]);
    expect(pages.size).toBeLessThanOrEqual(2);

    const [last] = (
      await host.invoke<{ rows: { url: string }[] }>("crawl_resources", {
        crawlId, view: "all", kind: "", extract: [], search: "", sort: "url", desc: true, offset: 0, limit: 1,
      })
    ).rows;
    await scroller.focus();
    await page.keyboard.press("End");
    // Keyboard scrolling may be animated: wait for the last row to be built
    // and for the scrolling to reach the bottom.
    await page.locator(`.urls-row[aria-rowindex="${FIXTURE_TOTAL}"]`).waitFor({ timeout: 60_000 });
    await expect
      .poll(() => scroller.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop), { timeout: 60_000 })
      .toBeLessThanOrEqual(1);
    const end = await settled(() => true);
    expect(end.last).toBe(FIXTURE_TOTAL - 1);
    const lastRow = page.locator(`.urls-row[aria-rowindex="${FIXTURE_TOTAL}"]`);
    expect(await lastRow.locator(".urls-cell.mono").textContent()).toBe(last.url);
    // On screen, above the bottom edge of the scrolling area.
    const box = (await lastRow.boundingBox())!;
    const area = (await scroller.boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(area.y + area.height + 1);
    expect(box.y).toBeGreaterThan(area.y);
    await screenshot(page, "urls-grid-large-end");
    // Each page of so large a crawl takes the program a while; a busy machine
    // makes it longer.
  }, 20 * 60_000);
});
