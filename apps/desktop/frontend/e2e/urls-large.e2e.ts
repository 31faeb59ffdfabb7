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
    const settled = async () => {
      await expect.poll(() => page.locator(".urls-row-pending").count(), { timeout: 5 * 60_000 }).toBe(0);
      const indexes = await page.locator(".urls-row").evaluateAll((rows) => rows.map((r) => Number(r.getAttribute("aria-rowindex")) - 1));
      return { first: Math.min(...indexes), last: Math.max(...indexes) };
    };

    await scroller.evaluate((el) => {
      el.scrollTop = (el.scrollHeight - el.clientHeight) / 2;
    });
    const middle = await settled();
    expect(Math.abs((middle.first + middle.last) / 2 - FIXTURE_TOTAL / 2)).toBeLessThan(100);
    const pages = new Set<number>();
    for (let p = Math.floor(middle.first / 200); p <= Math.floor(middle.last / 200); p++) pages.add(p * 200);
    expect(offsets.sort((a, b) => a - b)).toEqual([...pages]);
    expect(pages.size).toBeLessThanOrEqual(2);

    const [last] = (
      await host.invoke<{ rows: { url: string }[] }>("crawl_resources", {
        crawlId, view: "all", kind: "", extract: [], search: "", sort: "url", desc: true, offset: 0, limit: 1,
      })
    ).rows;
    await scroller.focus();
    await page.keyboard.press("End");
    // Keyboard scrolling may be animated: wait for the last row to be built.
    await page.locator(`.urls-row[aria-rowindex="${FIXTURE_TOTAL}"]`).waitFor({ timeout: 60_000 });
    const end = await settled();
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
