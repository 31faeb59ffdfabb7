// The Compare and SQL tabs against the real program. The test site is crawled
// twice as it was, then changed (a title changed, a page removed, a page
// added with a broken link) and crawled once more, all through the window.
// A second site is crawled whole, then stopped part-way, then whole again,
// unchanged: the comparison that follows passes over the stopped crawl and
// says what its unreached URLs do to the figures when it is chosen.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { CompareSummary, IssueDiffRow } from "../src/views/compare/compareModel";
import type { Crawl, Page as Paged, Project } from "../src/types";
import {
  afterRender,
  crawlThroughWindow,
  type Host,
  html,
  marrowlarkBinary,
  quickCrawl,
  screenshot,
  setSettings,
  type Stack,
  startStack,
  toolbarButton,
  until,
} from "./harness";

/** A command's error text exactly as the host answers it. */
async function hostError(host: Host, command: string, args: Record<string, unknown>): Promise<string> {
  const response = await fetch(`${host.url}/invoke`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${host.token}` },
    body: JSON.stringify({ command, args }),
  });
  expect(response.status).toBe(422);
  return response.text();
}

describe.skipIf(!marrowlarkBinary())("compare and SQL tabs", () => {
  let stack: Stack;
  let project: Project;
  let crawls: Crawl[]; // newest first

  beforeAll(async () => {
    stack = await startStack(
      {
        "/robots.txt": { type: "text/plain", body: "User-agent: *\nAllow: /\n" },
        "/": { body: html("Home", ["/a", "/b", "/old"]) },
        "/a": { body: html("A") },
        "/b": { body: html("B") },
        "/old": { body: html("Old") },
      },
      async (host, site) => {
        project = await host.invoke<Project>("create_project", { startUrl: `${site.origin}/` });
        await setSettings(host, project.id, quickCrawl);
      },
    );
  });

  afterAll(() => stack?.close());

  it("crawls the site twice, changes it and crawls it again", async () => {
    const { page, host, site } = stack;
    await expect.poll(() => page.locator(".toolbar-title h1").textContent()).toBe("127.0.0.1");
    await crawlThroughWindow(page, host, project.id, 1);
    await crawlThroughWindow(page, host, project.id, 2);
    site.set("/", { body: html("Home", ["/a", "/b", "/new"]) });
    site.set("/a", { body: html("A new") });
    site.set("/old", { status: 404, body: html("Gone") });
    site.set("/new", { body: html("New", ["/missing"]) });
    await crawlThroughWindow(page, host, project.id, 3);
    crawls = await host.invoke<Crawl[]>("list_crawls", { projectId: project.id });
    expect(crawls.map((c) => c.number)).toEqual([3, 2, 1]);
  }, 180_000);

  it("compares the newest crawl with the one before: chips, filters, before and after, issue URLs", async () => {
    const { page, host, site } = stack;
    const [target, base, oldest] = crawls;
    const expected = await host.invoke<CompareSummary>("compare_summary", { base: base.id, target: target.id });
    expect(expected.summary).toMatchObject({ added: 2, removed: 1 });
    expect(expected.summary.changed).toBeGreaterThanOrEqual(1);

    await page.locator(".tab", { hasText: "Compare" }).click();
    const compare = page.locator(".compare");
    await expect.poll(() => compare.locator(".compare-body").isVisible()).toBe(true);
    const select = compare.getByLabel("Older crawl");
    expect(await select.inputValue()).toBe(String(base.id));
    expect(await select.locator("option").allTextContents()).toEqual([
      expect.stringMatching(/^#2 · [A-Z][a-z]{2} \d{1,2}, \d{2}:\d{2} [AP]M$/),
      expect.stringMatching(/^#1 · /),
    ]);
    expect(await compare.locator(".crawl-chip").textContent()).toMatch(/^#3 · /);

    const { added, removed, changed, unchanged } = expected.summary;
    expect(await compare.locator(".chips").first().locator(".chip").allTextContents()).toEqual([
      `All differences ${added + removed + changed}`,
      `Changed ${changed}`,
      `Added ${added}`,
      `Removed ${removed}`,
    ]);
    expect(await compare.locator(".chips-sep").textContent()).toBe(`${unchanged} unchanged`);
    expect(await compare.locator(".chip.active").textContent()).toMatch(/^All differences/);
    const newIssues = expected.issues.reduce((sum, r) => sum + r.new, 0);
    const fixedIssues = expected.issues.reduce((sum, r) => sum + r.fixed, 0);
    expect(newIssues).toBeGreaterThanOrEqual(1);
    expect(await compare.locator(".compare-issues-head").textContent()).toContain(
      `Issues✓ ${fixedIssues} fixed+ ${newIssues} new`,
    );

    // Added only.
    await compare.locator(".chip-added").click();
    const rows = compare.locator(".compare-pages tbody tr:not(.diff-row)");
    await expect.poll(() => rows.count()).toBe(added);
    expect(await rows.locator("td:nth-child(1)").allTextContents()).toEqual(["added", "added"]);
    expect(await rows.locator("td:nth-child(2)").allTextContents()).toEqual(["▸/missing", "▸/new"]);
    expect(await compare.locator(".chip.active").textContent()).toBe(`Added ${added}`);

    // The Title field chip: /a, expanded to its before and after.
    await compare.locator(".chip", { hasText: /^Title / }).click();
    expect(await compare.locator(".chip.active").textContent()).toMatch(/^Title \d+$/);
    const rowA = compare.locator(".compare-pages tr", { has: page.locator(`td[title="${site.origin}/a"]`) });
    await expect.poll(() => rowA.count()).toBe(1);
    expect(await rowA.locator(".badge").allTextContents()).toEqual(["changed", "Title"]);
    await rowA.click();
    expect(await rowA.getAttribute("class")).toBe("selected");
    const diff = compare.locator(".diff-table");
    expect(await diff.locator("th").allTextContents()).toEqual(["", "Before (#2)", "After (#3)"]);
    expect(await diff.locator("tbody tr").allTextContents()).toEqual(["TitleAA new"]);

    // The new broken link's issue cell.
    const issueRow = compare.locator(".compare-issues tr", { hasText: "Broken internal link (4xx)" });
    await issueRow.locator(".count-btn.issue-new").click();
    expect(await issueRow.locator(".count-btn.issue-new").getAttribute("aria-expanded")).toBe("true");
    const listed = await host.invoke<Paged<IssueDiffRow>>("compare_issue_rows", {
      base: base.id, target: target.id, rule: "broken-internal-link", change: "new", search: "", offset: 0, limit: 50,
    });
    await expect.poll(() => compare.locator(".issue-rows li").count()).toBe(listed.total);
    expect(await compare.locator(".issue-rows-note").textContent()).toBe("New in the newer crawl:");
    expect(await compare.locator(".issue-rows li").allTextContents()).toEqual(["/new → /missing 404"]);
    await screenshot(page, "compare-tab");
    await page.emulateMedia({ colorScheme: "dark" });
    await screenshot(page, "compare-tab-dark");
    await page.emulateMedia({ colorScheme: "light" });

    // Another base: chips back to All differences, the cell closed, rows collapsed.
    await select.selectOption(String(oldest.id));
    await expect.poll(() => compare.locator(".chip.active").textContent()).toMatch(/^All differences/);
    expect(await compare.locator(".count-btn.active").count()).toBe(0);
    expect(await compare.locator(".issue-rows").count()).toBe(0);
    expect(await compare.locator(".diff-table").count()).toBe(0);

    // The oldest crawl as target has nothing to be compared with.
    await page.locator(".toolbar select.select").selectOption(String(oldest.id));
    await expect.poll(() => page.locator(".view").textContent()).toBe("Run another crawl to compare it with this one.");
    await page.locator(".toolbar select.select").selectOption(String(target.id));
  });

  it("runs the first example, shows a refused write, cuts at 1,000 rows, inserts a table name", async () => {
    const { page, host } = stack;
    const [target] = crawls;
    await page.locator(".tab", { hasText: "SQL" }).click();
    const sql = page.locator(".sql-view");
    const editor = sql.getByLabel("SQL query");
    await expect.poll(() => sql.locator(".schema .rule-name").count()).toBe(14);
    expect(await sql.locator(".schema .rule-name").first().textContent()).toBe("resources");
    expect(await sql.locator(".schema-col").first().textContent()).toBe("urlvarchar");

    const run = sql.getByRole("button", { name: "▶ Run" });
    await run.click();
    await expect.poll(() => sql.locator(".sql-status").isVisible()).toBe(true);
    expect(await sql.locator(".sql-table th").allTextContents()).toEqual(["severity", "rule", "issues", "urls"]);
    expect(await sql.locator(".sql-table tbody tr").count()).toBeGreaterThan(0);
    expect(await sql.locator(".sql-status").textContent()).toMatch(/^\d+ rows · \d+ ms$/);
    expect(await sql.locator(".sql-table tbody td.num").count()).toBeGreaterThan(0);
    await screenshot(page, "sql-tab");

    const refusal = await hostError(host, "run_sql", { crawlId: target.id, sql: "DELETE FROM resources" });
    await editor.fill("DELETE FROM resources");
    await editor.press("Control+Enter");
    await expect.poll(() => sql.locator(".sql-error").textContent()).toBe(refusal);
    expect(await sql.locator(".sql-table").count()).toBe(0);
    expect(await sql.locator(".sql-status").count()).toBe(0);
    await screenshot(page, "sql-tab-refusal");

    await editor.fill("SELECT * FROM range(5000)");
    await run.click();
    await expect
      .poll(() => sql.locator(".sql-status").textContent())
      .toMatch(/^1,000 rows \(first 1,000 shown — add LIMIT or export for all\) · \d+ ms$/);
    expect(await sql.locator(".sql-table tbody tr").count()).toBe(1000);
    expect(await sql.locator(".sql-error").count()).toBe(0);

    await editor.fill("SELECT kind FROM x");
    await editor.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(7, 11));
    await sql.locator(".schema .rule", { hasText: /^▸links$/ }).dblclick();
    expect(await editor.inputValue()).toBe("SELECT links FROM x");
    await afterRender(page);
    expect(await editor.evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd])).toEqual([12, 12]);
    expect(await sql.locator(".schema .rule", { hasText: /links$/ }).getAttribute("aria-expanded")).toBe("false");
    await screenshot(page, "sql-tab-truncated");
  });
});

describe.skipIf(!marrowlarkBinary())("compare after a stopped crawl", () => {
  const deep = Array.from({ length: 6 }, (_, i) => `/deep/${i + 1}`);
  let stack: Stack;
  let project: Project;
  let crawls: Crawl[]; // newest first

  beforeAll(async () => {
    stack = await startStack(
      {
        "/robots.txt": { type: "text/plain", body: "User-agent: *\nAllow: /\n" },
        "/": { body: html("Home", ["/a", "/b", "/hub"]) },
        "/a": { body: html("A") },
        "/b": { body: html("B") },
        "/hub": { body: html("Hub", deep) },
        // Pages without a title: each has an issue of its own.
        ...Object.fromEntries(deep.map((path) => [path, { body: html(null) }])),
      },
      async (host, site) => {
        project = await host.invoke<Project>("create_project", { startUrl: `${site.origin}/` });
        await setSettings(host, project.id, quickCrawl);
      },
    );
  });

  afterAll(() => stack?.close());

  it("crawls whole, stops a crawl before it reaches the deep pages, crawls whole again", async () => {
    const { page, host, site } = stack;
    await expect.poll(() => page.locator(".toolbar-title h1").textContent()).toBe("127.0.0.1");
    await crawlThroughWindow(page, host, project.id, 1, 60_000);

    // The hub's answer waits until the crawl has been told to stop; the crawl
    // then does not follow its links.
    const hubRequests = () => site.requests.filter((path) => path === "/hub").length;
    const before = hubRequests();
    site.set("/hub", { body: html("Hub", deep), held: true });
    await toolbarButton(page, "Crawl").click();
    await until(async () => hubRequests(), (n) => n > before);
    // The stop is in force once its command has answered; only then does the
    // hub answer.
    const stopAnswered = page.waitForResponse(
      (r) => r.url().endsWith("/invoke") && r.request().postDataJSON()?.command === "stop_crawl",
    );
    await toolbarButton(page, "Stop").click();
    expect((await stopAnswered).status()).toBe(200);
    site.release("/hub");
    const list = () => host.invoke<Crawl[]>("list_crawls", { projectId: project.id });
    await until(list, (all) => all.some((c) => c.number === 2 && c.outcome === "stopped"));
    await until(() => toolbarButton(page, "Crawl").isVisible(), (visible) => visible, 30_000);

    await crawlThroughWindow(page, host, project.id, 2, 60_000);
    crawls = await list();
    expect(crawls.map((c) => [c.number, c.outcome])).toEqual([
      [3, "completed"],
      [2, "stopped"],
      [1, "completed"],
    ]);
  }, 240_000);

  it("compares with the last whole crawl, marks the stopped one and explains it when chosen", async () => {
    const { page, host } = stack;
    const [last, stoppedCrawl, first] = crawls;
    const summaryOf = (base: Crawl, target: Crawl) =>
      host.invoke<CompareSummary>("compare_summary", { base: base.id, target: target.id });

    await page.locator(".tab", { hasText: "Compare" }).click();
    const compare = page.locator(".compare");
    await expect.poll(() => compare.locator(".compare-body").isVisible()).toBe(true);
    const select = compare.getByLabel("Older crawl");
    expect(await select.inputValue()).toBe(String(first.id));
    expect(await select.locator("option").allTextContents()).toEqual([
      expect.stringMatching(/^#2 · [^·]+ · stopped$/),
      expect.stringMatching(/^#1 · [^·]+$/),
    ]);
    expect(await compare.locator(".crawl-chip").textContent()).toMatch(/^#3 · [^·]+$/);
    // The site did not change: nothing to tell apart, nothing to explain.
    const whole = await summaryOf(first, last);
    expect(whole.summary).toMatchObject({ added: 0, removed: 0, changed: 0 });
    expect(await compare.locator(".chip").first().textContent()).toBe("All differences 0");
    expect(await compare.locator(".compare-stopped").count()).toBe(0);

    // The stopped crawl as base: the deep pages it never reached are added.
    await select.selectOption(String(stoppedCrawl.id));
    const note = compare.locator(".compare-stopped");
    await expect
      .poll(() => note.textContent())
      .toBe("Crawl #2 was stopped before it finished: URLs it did not reach count as added here, and their issues as new.");
    const partial = await summaryOf(stoppedCrawl, last);
    expect(partial.summary.added).toBe(deep.length);
    expect(await compare.locator(".chip-added").textContent()).toBe(`Added ${deep.length}`);
    const newIssues = partial.issues.reduce((sum, r) => sum + r.new, 0);
    expect(newIssues).toBeGreaterThanOrEqual(deep.length);
    expect(await compare.locator(".compare-issues-head .issue-new").textContent()).toBe(`+ ${newIssues} new`);
    await screenshot(page, "compare-stopped-base");

    // The stopped crawl as target: its base is the whole crawl before it, and
    // the same pages are removed, their issues fixed.
    await page.locator(".toolbar select.select").selectOption(String(stoppedCrawl.id));
    await expect
      .poll(() => note.textContent())
      .toBe(
        "Crawl #2 was stopped before it finished: URLs it did not reach count as removed here, and their issues as fixed.",
      );
    expect(await select.inputValue()).toBe(String(first.id));
    expect(await compare.locator(".crawl-chip").textContent()).toMatch(/^#2 · [^·]+ · stopped$/);
    const fixed = (await summaryOf(first, stoppedCrawl)).issues.reduce((sum, r) => sum + r.fixed, 0);
    expect(fixed).toBeGreaterThanOrEqual(deep.length);
    expect(await compare.locator(".compare-issues-head .issue-fixed").textContent()).toBe(`✓ ${fixed} fixed`);
    await screenshot(page, "compare-stopped-target");
    await page.locator(".toolbar select.select").selectOption(String(last.id));
  });
});
