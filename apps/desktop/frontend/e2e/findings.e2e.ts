// The Overview and Findings tabs against the real program, on a site served
// here and changed between two crawls made through the window: a broken
// internal link, 520 pages without a description under /items/ (one
// template, more than a page of findings) and three under /blog/, and a
// broken external link whose address begins with the site's own origin text
// (the same host, the site's port followed by one more digit, where nothing
// listens). The site listens on a port below 6554 so that address is valid.

import { createServer, type Server } from "node:http";
import { connect } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Crawl, Finding, Page as FindingsPage, Project, RuleEntry } from "../src/types";
import {
  afterRender,
  type App,
  crawlThroughWindow as crawlInWindow,
  holdAnswers,
  type Host,
  html,
  marrowlarkBinary,
  openApp,
  type Page,
  screenshot,
  setSettings,
  startHost,
} from "./harness";

const ITEMS = 520;
const BLOG = 3;
const count = (n: number) => n.toLocaleString("en-US");
/** Polls for what the page shows; the machine may be busy. */
const eventually = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 15_000 });

interface LowSite {
  origin: string;
  port: number;
  /** Links of the home page. */
  homeLinks: string[];
  close(): Promise<void>;
}

function nothingListens(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      done(false);
    });
    socket.once("error", () => done(true));
  });
}

async function listenLow(server: Server): Promise<number> {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 2000 + Math.floor(Math.random() * 4500);
    if (!(await nothingListens(Number(`${port}1`)))) continue;
    const ok = await new Promise<boolean>((done) => {
      server.once("error", () => done(false));
      server.listen(port, "127.0.0.1", () => done(true));
    });
    if (ok) return port;
  }
  throw new Error("no free port below 6554");
}

async function startLowSite(): Promise<LowSite> {
  const site: LowSite = { origin: "", port: 0, homeLinks: [], close: async () => {} };
  const description = '<meta name="description" content="A shop that sells very many different things to people.">';
  const server = createServer((req, res) => {
    const path = req.url ?? "/";
    const page = (body: string, status = 200) =>
      res.writeHead(status, { "Content-Type": "text/html; charset=utf-8" }).end(body);
    if (path === "/robots.txt") {
      res.writeHead(200, { "Content-Type": "text/plain" }).end("User-agent: *\nAllow: /\n");
    } else if (path === "/") {
      page(html("Home of the test shop with many items", site.homeLinks).replace("</head>", `${description}</head>`));
    } else if (/^\/items\/\d+$/.test(path) || /^\/blog\/\d+$/.test(path)) {
      page(html(`Page ${path} of the test shop for findings`, ["/"], "<h1>Item</h1>"));
    } else {
      page(html("Not found"), 404);
    }
  });
  server.keepAliveTimeout = 1000;
  site.port = await listenLow(server);
  site.origin = `http://127.0.0.1:${site.port}`;
  site.close = () =>
    new Promise<void>((done) => {
      server.closeAllConnections();
      server.close(() => done());
    });
  return site;
}

describe.skipIf(!marrowlarkBinary())("overview and findings", () => {
  let host: Host;
  let site: LowSite;
  let app: App;
  let page: Page;
  let project: Project;
  let external: string;
  const opened: string[] = [];

  const crawls = () => host.invoke<Crawl[]>("list_crawls", { projectId: project.id });
  const rule = (name: string) => page.locator(".rule-entry", { hasText: name });
  const filterButton = (label: string) => page.locator(".filter-btn", { hasText: label });
  const bulk = (name: string) => page.locator(".bulk-bar").getByRole("button", { name, exact: true });
  const head = () => page.locator(".findings-head").textContent();

  async function crawlThroughWindow(n: number) {
    await crawlInWindow(page, host, project.id, n, 60_000);
    await expect.poll(() => page.locator(".tab.active").textContent(), { timeout: 30_000 }).toBe("Overview");
  }

  beforeAll(async () => {
    site = await startLowSite();
    external = `${site.origin}1/gone`;
    site.homeLinks = [
      "/missing",
      external,
      ...Array.from({ length: ITEMS }, (_, i) => `/items/${i + 1}`),
      ...Array.from({ length: BLOG }, (_, i) => `/blog/${i + 1}`),
    ];
    host = await startHost();
    project = await host.invoke<Project>("create_project", { startUrl: `${site.origin}/` });
    await setSettings(host, project.id, { use_sitemaps: false, check_external: true, max_rps: 100, concurrency: 8 });
    app = await openApp(host, async (p) => {
      // The opener plug-in: record the address instead of starting a browser.
      await p.route("**/invoke", async (route) => {
        const body = route.request().postDataJSON() as { command: string; args: { url: string } };
        if (body.command !== "plugin:opener|open_url") return route.fallback();
        opened.push(body.args.url);
        await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
      });
    });
    page = app.page;
  });

  afterAll(async () => {
    await app?.close();
    await site?.close();
    await host?.close();
  });

  it("shows the first crawl's overview: baseline, tiles, response codes and top issues", async () => {
    await eventually(() => page.locator(".toolbar-title h1").textContent()).toBe("127.0.0.1");
    await crawlThroughWindow(1);
    const [crawl] = await crawls();
    const overview = await host.invoke<{
      counts: Record<string, number>;
      severities: Record<string, number>;
    }>("crawl_overview", { crawlId: crawl.id });
    const issues = await host.invoke<{ name: string; severity: string; issues: number; urls: number }[]>(
      "crawl_issues",
      { crawlId: crawl.id },
    );
    await eventually(() => page.locator(".tile").count()).toBe(7);

    expect(await page.locator(".change-line").textContent()).toBe(
      `BaselineFirst crawl of this project — ${count(crawl.summary!.findings_new)} findings recorded.`,
    );
    expect(await page.locator(".change-new").count()).toBe(0);
    const tiles = await page.locator(".tile").evaluateAll((els) =>
      els.map((el) => [
        el.className,
        el.querySelector(".tile-label")!.textContent,
        el.querySelector(".tile-value")!.textContent,
        el.querySelector(".tile-sub")?.textContent ?? null,
      ]),
    );
    const { counts, severities } = overview;
    expect(counts.internal).toBe(ITEMS + BLOG + 2);
    expect(tiles.slice(0, 3)).toEqual([
      ["tile", "Internal URLs", count(counts.internal), null],
      ["tile", "Indexable", count(counts.indexable), `of ${count(counts.html)} HTML pages`],
      ["tile", "External URLs", count(counts.external), null],
    ]);
    expect(tiles[3][2]).toMatch(/^\d+ ms$/);
    expect(tiles[3][3]).toMatch(/^crawl took \d+s$/);
    expect(tiles.slice(4)).toEqual([
      ["tile tile-critical", "Critical", count(severities.critical), null],
      ["tile tile-warning", "Warnings", count(severities.warning), null],
      ["tile tile-notice", "Notices", count(severities.notice), null],
    ]);

    // 2xx and 4xx only: one segment each, the legend lists all six.
    const bar = page.getByRole("img", { name: "Response code distribution" });
    expect(await bar.locator(".seg").evaluateAll((els) => els.map((el) => [el.className, el.getAttribute("title")]))).toEqual([
      ["seg status-2xx", `2xx: ${count(counts.s2xx)}`],
      ["seg status-4xx", "4xx: 1"],
    ]);
    const widths = await bar.locator(".seg").evaluateAll((els) => els.map((el) => el.getBoundingClientRect().width));
    expect(widths[1]).toBeGreaterThanOrEqual(3);
    expect(widths[0]).toBeGreaterThan(widths[1] * 50);
    expect(await page.locator(".legend-item").allTextContents()).toEqual([
      `2xx ${count(counts.s2xx)}`,
      "3xx 0",
      "4xx 1",
      "5xx 0",
      "No response 0",
      "Blocked 0",
    ]);

    const top = issues.filter((i) => i.issues > 0).slice(0, 10);
    expect(top.length).toBeGreaterThan(2);
    expect(top[0].name).toBe("Broken internal link (4xx)");
    const rows = await page.locator(".top-issues tr").evaluateAll((trs) =>
      trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)),
    );
    expect(rows).toEqual(
      top.map((i) => [i.severity.toUpperCase(), i.name, `${count(i.urls)} URLs`, `${count(i.issues)} issues`]),
    );
    await screenshot(page, "overview");

    await page.getByRole("button", { name: "All findings →" }).click();
    await eventually(() => page.locator(".tab.active").textContent()).toBe("Findings");
  });

  it("lists Top priorities with groups, the broken link first", async () => {
    await eventually(head).toMatch(/^Top priorities[\d,]+ findings$/);
    const answer = await host.invoke<FindingsPage<Finding>>("list_findings", {
      projectId: project.id,
      rule: null,
      filter: "open",
      offset: 0,
      limit: 500,
    });
    expect(await head()).toBe(`Top priorities${count(answer.total)} findings`);
    const rules = await host.invoke<RuleEntry[]>("finding_rules", { projectId: project.id, filter: "open" });
    const sum = rules.reduce((n, r) => n + r.findings, 0);
    expect(await page.locator(".rule-top").textContent()).toBe(`↑Top priorities+${count(sum)}${count(sum)}`);
    expect(await page.locator(".rule-entry:not(.rule-top) .rule-name").allTextContents()).toEqual(
      rules.map((r) => r.name),
    );

    // The broken link: a plain row with its element and rule name, new and open.
    const first = page.locator(".findings-table tbody tr:not(.findings-spacer)").first();
    expect(await first.getAttribute("class")).toBe("finding-row");
    expect(await first.locator("td").nth(1).innerText()).toBe("/\n→ /missing\nBroken internal link (4xx)");
    expect(await first.locator(".badge").allTextContents()).toEqual(["open", "new"]);
    expect(await first.locator(".priority").getAttribute("class")).toBe("priority priority-critical");

    const items = page.locator(".group-row", { hasText: "/items/*" }).first();
    expect(await items.locator("td").nth(1).innerText()).toMatch(/^▸\/items\/\* · 520 pages\n\S/);
    expect(await items.locator("td").nth(2).textContent()).toBe("likely one template");
    expect(await items.locator(".priority").getAttribute("title")).toBe("Highest priority in this group");
    // Opening the group shows its rows, without rule names.
    await items.click();
    const inGroup = page.locator("tr.in-group").first();
    expect(await inGroup.locator("td").nth(1).innerText()).toMatch(/^\/items\/\d+$/);
    await items.click();
    expect(await page.locator("tr.in-group").count()).toBe(0);
  });

  it("opens and closes a rule's help; its tags show as text and its link goes to the browser", async () => {
    await rule("Broken internal link (4xx)").click();
    await eventually(head).toBe("criticalBroken internal link (4xx)1 findings");
    const help = page.locator(".rule-help");
    await eventually(() => help.count()).toBe(1);
    const line = help.getByRole("button").first();
    expect(await line.getAttribute("aria-expanded")).toBe("false");
    expect(await line.textContent()).toMatch(/^▸A page on your site links to .*What to do$/);
    await line.click();
    expect(await help.getAttribute("class")).toBe("rule-help open");
    expect(await line.textContent()).toMatch(/Less$/);
    expect(await help.locator("h4").allTextContents()).toEqual(["What it means", "Why it matters", "How to fix"]);
    expect(await help.locator("code").allTextContents()).toContain("<a href>");
    expect(await help.locator(".rule-help-body a").count()).toBe(0);
    expect(await help.locator("li").count()).toBeGreaterThan(2);
    expect(await help.locator("strong").allTextContents()).toContain("404 Not Found");

    const before = page.url();
    await help.getByRole("button", { name: "Read this on marrowlark.app" }).click();
    await eventually(() => opened).toEqual(["https://marrowlark.app/rules/broken-internal-link"]);
    expect(page.url()).toBe(before);
    expect(app.context.pages()).toHaveLength(1);

    // Stays open on another rule; closes on its line.
    await rule("Missing meta description").click();
    await eventually(head).toMatch(/^noticeMissing meta description/);
    await eventually(() => help.locator(".rule-help-summary").textContent()).toMatch(/description/);
    expect(await help.getAttribute("class")).toBe("rule-help open");
    await page.locator(".group-row", { hasText: "/items/*" }).click();
    await eventually(() => page.locator("tr.in-group").count()).toBeGreaterThan(3);
    await screenshot(page, "findings");
    await line.click();
    expect(await help.getAttribute("class")).toBe("rule-help");
    expect(await help.locator(".rule-help-body").count()).toBe(0);
  });

  it("ignores a ticked group, shows it under Dismissed, and reopens it", async () => {
    await eventually(head).toBe(`noticeMissing meta description${count(ITEMS + BLOG)} findings`);
    const blog = page.locator(".group-row", { hasText: "/blog/*" });
    expect(await page.locator(".bulk-bar .muted").textContent()).toBe(
      "Select findings or whole groups to change their status",
    );
    expect(await bulk("Ignore").isDisabled()).toBe(true);
    expect(await bulk("Reopen").count()).toBe(0);
    await blog.getByRole("checkbox", { name: "Select group" }).check();
    expect(await page.locator(".bulk-bar .muted").textContent()).toBe("3 selected");
    // Ticking never opens the group or selects a URL.
    expect(await blog.locator("td").nth(1).textContent()).toMatch(/^▸/);
    await bulk("Ignore").click();
    await eventually(head).toBe(`noticeMissing meta description${count(ITEMS)} findings`);
    expect(await blog.count()).toBe(0);
    expect(await page.locator(".bulk-bar .muted").textContent()).toBe(
      "Select findings or whole groups to change their status",
    );

    await filterButton("Dismissed").click();
    await eventually(head).toBe(`noticeMissing meta description${count(BLOG)} findings`);
    expect(await filterButton("Dismissed").getAttribute("title")).toBe("Ignored or accepted");
    expect(await bulk("Ignore").count()).toBe(0);
    expect(await bulk("Accept").count()).toBe(0);
    await blog.getByRole("checkbox", { name: "Select group" }).check();
    await blog.click();
    expect(await page.locator("tr.in-group .badge").allTextContents()).toEqual(["ignored", "ignored", "ignored"]);
    await bulk("Reopen").click();
    // The rule left the dismissed list: Top priorities, and nothing to show.
    await eventually(() => page.locator(".findings-main").textContent()).toBe("Nothing to show.");
    expect(await page.locator(".rule-top").getAttribute("class")).toBe("rule-entry rule-top active");
    expect(await page.locator(".findings-none").textContent()).toBe("No findings here.");

    await filterButton("Open").click();
    await rule("Missing meta description").click();
    await eventually(head).toBe(`noticeMissing meta description${count(ITEMS + BLOG)} findings`);
  });

  it("loads more once however often it is pressed, joining the cut group", async () => {
    const more = page.getByRole("button", { name: /^Load more/ });
    expect(await more.textContent()).toBe(`Load more (${count(ITEMS + BLOG - 500)} remaining)`);
    const requests: unknown[] = [];
    page.on("request", (r) => {
      const body = r.postDataJSON() as { command?: string; args?: { offset?: number } } | null;
      if (r.url().endsWith("/invoke") && body?.command === "list_findings" && body.args?.offset === 500)
        requests.push(body.args);
    });
    const held = await holdAnswers(page, (command, args) => command === "list_findings" && args.offset === 500);
    await more.click();
    const answer = await held.next();
    await more.click();
    await more.click();
    await afterRender(page);
    await new Promise((r) => setTimeout(r, 300));
    expect(requests).toHaveLength(1);
    answer.release();
    await eventually(() => more.count()).toBe(0);
    await page.unroute("**/invoke");

    // Every finding once: the open /items/* group and the closed /blog/* one
    // make 1 + 520 + 1 display rows.
    await page.locator(".group-row", { hasText: "/items/*" }).click();
    const scroller = page.locator(".findings-scroll");
    await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await afterRender(page);
    await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await afterRender(page);
    const last = await page
      .locator(".findings-table tbody tr[data-index]")
      .evaluateAll((trs) => Math.max(...trs.map((tr) => Number(tr.getAttribute("data-index")))));
    expect(last).toBe(ITEMS + 1);
    await page.getByRole("checkbox", { name: "Select all" }).check();
    expect(await page.locator(".bulk-bar .muted").textContent()).toBe(`${count(ITEMS + BLOG)} selected`);
    await page.getByRole("checkbox", { name: "Select all" }).uncheck();
  });

  it("shows a broken external element in full although it begins with the site's origin", async () => {
    await rule("Broken external link").click();
    await eventually(head).toBe("warningBroken external link1 findings");
    const cell = page.locator("tr.finding-row td").nth(1);
    expect(await cell.innerText()).toBe(`/\n→ ${external}`);
    expect(await cell.locator(".finding-element").getAttribute("title")).toBe(external);
    expect(await page.locator(".findings-table a").count()).toBe(0);
  });

  it("shows the second crawl's new and fixed findings", async () => {
    site.homeLinks = site.homeLinks.map((link) => (link === "/missing" ? "/missing-too" : link));
    await crawlThroughWindow(2);
    const [second] = await crawls();
    const summary = second.summary!;
    expect(summary.findings_fixed).toBeGreaterThan(0);
    expect(summary.findings_new).toBeGreaterThan(0);
    await eventually(() => page.locator(".change-line").textContent()).toBe(
      `+${count(summary.findings_new)} new${count(summary.findings_fixed)} fixed${count(
        summary.findings_regressed,
      )} regressedsince the previous crawl`,
    );
    expect(await page.locator(".change-line").textContent()).not.toContain("Baseline");
  });

  it("never shows an overview answer for a crawl already left", async () => {
    const [second, first] = await crawls();
    const select = page.locator("select.select");
    const held = await holdAnswers(page, (command, args) => command === "crawl_overview" && args.crawlId === first.id);
    await select.selectOption(String(first.id));
    const late = await held.next();
    await select.selectOption(String(second.id));
    await eventually(() => page.locator(".change-new").count()).toBe(1);
    const answered = page.waitForResponse((r) => {
      const body = r.request().postDataJSON() as { command?: string; args?: { crawlId?: number } } | null;
      return body?.command === "crawl_overview" && body.args?.crawlId === first.id;
    });
    late.release();
    await answered;
    await afterRender(page);
    expect(await page.locator(".change-new").count()).toBe(1);
    expect(await page.locator(".change-line").textContent()).not.toContain("Baseline");
    await page.unroute("**/invoke");
  });

  it("never shows the open findings answered after Fixed was chosen", async () => {
    const fixed = await host.invoke<RuleEntry[]>("finding_rules", { projectId: project.id, filter: "fixed" });
    const fixedTotal = fixed.reduce((n, r) => n + r.findings, 0);
    expect(fixed.map((r) => r.name)).toContain("Broken internal link (4xx)");
    await page.locator(".tab", { hasText: "Findings" }).click();
    await eventually(head).toMatch(/^Top priorities/);
    await filterButton("Fixed").click();
    await eventually(head).toBe(`Top priorities${count(fixedTotal)} findings`);
    expect(await page.locator(".rule-entry:not(.rule-top) .rule-name").allTextContents()).toEqual(
      fixed.map((r) => r.name),
    );
    const held = await holdAnswers(page, (command, args) => command === "list_findings" && args.filter === "open");
    await filterButton("Open").click();
    const late = await held.next();
    await filterButton("Fixed").click();
    await eventually(head).toBe(`Top priorities${count(fixedTotal)} findings`);
    const answered = page.waitForResponse((r) => {
      const body = r.request().postDataJSON() as { command?: string; args?: { filter?: string } } | null;
      return body?.command === "list_findings" && body.args?.filter === "open";
    });
    late.release();
    await answered;
    await afterRender(page);
    expect(await head()).toBe(`Top priorities${count(fixedTotal)} findings`);
    expect(await page.locator(".filter-btn.active").textContent()).toBe("Fixed");
    const badges = await page.locator(".findings-table .badge").allTextContents();
    expect(badges.length).toBeGreaterThan(0);
    expect(new Set(badges)).toEqual(new Set(["fixed"]));
    expect(await page.locator(".rule-entry:not(.rule-top) .rule-name").allTextContents()).toEqual(
      fixed.map((r) => r.name),
    );
    await page.unroute("**/invoke");
  });
});
