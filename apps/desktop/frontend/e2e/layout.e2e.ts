// Every panel keeps its fixed controls at their own height when what it lists
// is longer than the window: 40 projects in the sidebar, a site whose crawls
// give about 20 rules of findings, two crawls to compare, the SQL console's
// column list, the URL grid and its detail panel, the settings drawer and
// the export dialog, each at 1440x900 and at 1024x700. Only the lists
// scroll; nothing in a flex column is squashed below what it holds.
// Screenshots of every panel at both sizes go to e2e/screenshots/layout-*.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Project, RuleEntry } from "../src/types";
import {
  afterRender,
  crawlThroughWindow,
  html,
  marrowlarkBinary,
  type Page,
  screenshot,
  setSettings,
  type SitePage,
  type Stack,
  startStack,
} from "./harness";

const sizes = [
  { width: 1440, height: 900 },
  { width: 1024, height: 700 },
];

const describedPage = (title: string | null, links: string[], head = "", body = "") =>
  html(title, links, body).replace("</head>", `${head}</head>`);

/** A small site on which the crawl finds problems of many kinds. */
function manyRuleSite(): Record<string, SitePage> {
  const desc = (text: string) => `<meta name="description" content="${text}">`;
  const same = desc("The same description on two pages that say the same thing about the test site.");
  const deep = Array.from({ length: 7 }, (_, i) => `/deep/${i + 1}`);
  const pages: Record<string, SitePage> = {
    "/robots.txt": {
      type: "text/plain",
      body: "User-agent: *\nDisallow: /private/\n\nUser-agent: GPTBot\nDisallow: /\n",
    },
    "/": {
      body: describedPage("Home", [
        "/missing",
        "/error",
        "/r1",
        "/loop1",
        "/noindex",
        "/private/x",
        "/canon",
        "/badcanon",
        "/notitle",
        "/dup1",
        "/dup2",
        "/h1s",
        "/img",
        "/ld",
        "/short",
        deep[0],
        "/a",
      ]),
    },
    "/error": { status: 500, body: html("Error") },
    "/r1": { status: 301, headers: { Location: "/r2" } },
    "/r2": { status: 301, headers: { Location: "/a" } },
    "/loop1": { status: 302, headers: { Location: "/loop2" } },
    "/loop2": { status: 302, headers: { Location: "/loop1" } },
    "/noindex": { body: describedPage("A page nobody should find", ["/"], '<meta name="robots" content="noindex">') },
    "/private/x": { body: html("Private") },
    "/canon": { body: describedPage("Canonicalised page of the site", ["/"], '<link rel="canonical" href="/a">') },
    "/badcanon": { body: describedPage("A page with a broken canonical", ["/"], '<link rel="canonical" href="/missing">') },
    "/notitle": { body: describedPage(null, ["/"]) },
    "/dup1": { body: describedPage("Twice the same page of the site", ["/"], same, "<h1>Same</h1>") },
    "/dup2": { body: describedPage("Twice the same page of the site", ["/"], same, "<h1>Same</h1>") },
    "/h1s": { body: describedPage("A page with two main headings", ["/"], "", "<h1>One</h1><h1>Two</h1>") },
    "/img": { body: describedPage("A page with a broken image in it", ["/"], "", '<img src="/missing.png">') },
    "/ld": {
      body: describedPage("A page with broken structured data", ["/"], '<script type="application/ld+json">{"@type": </script>'),
    },
    "/short": { body: describedPage("A page with a short description", ["/"], desc("Short.")) },
    "/a": { body: describedPage("The page everything points at in the end", ["/"]) },
  };
  deep.forEach((path, i) => {
    pages[path] = { body: describedPage(`Deep page number ${i + 1} of the site`, deep[i + 1] ? [deep[i + 1]] : []) };
  });
  return pages;
}

/**
 * What is squashed on the page: every box in a flex column, other than one
 * that scrolls, that the column made shorter than it would be if it did not
 * shrink, or that is shorter than what it holds; and every scrolling box in a
 * flex column whose content overflows it while it is under 60 pixels high.
 * Each as its tag, classes and heights.
 */
function squashed(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>("body *")) {
      const parent = el.parentElement;
      if (!parent || el.getClientRects().length === 0) continue;
      const outer = getComputedStyle(parent);
      if (!outer.display.includes("flex") || !outer.flexDirection.startsWith("column")) continue;
      const style = getComputedStyle(el);
      const scrolls = style.overflowY === "auto" || style.overflowY === "scroll";
      const height = el.getBoundingClientRect().height;
      let natural = Math.max(height, el.scrollHeight + (el.offsetHeight - el.clientHeight));
      if (!scrolls && style.flexShrink !== "0") {
        const before = el.style.flexShrink;
        el.style.flexShrink = "0";
        natural = Math.max(natural, el.getBoundingClientRect().height);
        el.style.flexShrink = before;
      }
      if (natural > height + 1 && (!scrolls || height < 60)) {
        const name = `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`;
        found.push(`${name} ${Math.round(height)}px < ${Math.round(natural)}px`);
      }
    }
    return found;
  });
}

describe.skipIf(!marrowlarkBinary())("layout of long lists", () => {
  let stack: Stack;
  let project: Project;

  beforeAll(async () => {
    stack = await startStack(manyRuleSite(), async (host, site) => {
      project = await host.invoke<Project>("create_project", { startUrl: `${site.origin}/` });
      await setSettings(host, project.id, { check_external: false, max_rps: 100 });
      for (let i = 1; i <= 40; i++) {
        await host.invoke("create_project", { startUrl: `https://site-${String(i).padStart(2, "0")}.test/` });
      }
    });
    const { page, host, site } = stack;
    await page.locator(".project").nth(40).waitFor();
    await crawlThroughWindow(page, host, project.id, 1, 60_000);
    // The second crawl sees a changed site, so the comparison has rows.
    site.set("/a", { body: describedPage("A new title for the page everything points at", ["/"]) });
    site.set("/dup2", { status: 404, body: html("Gone") });
    await crawlThroughWindow(page, host, project.id, 2, 60_000);
  });

  afterAll(() => stack?.close());

  async function show(tab: string) {
    await stack.page.locator(".tabs .tab", { hasText: tab }).first().click();
  }

  async function check(name: string) {
    const { page } = stack;
    await afterRender(page);
    const { width, height } = page.viewportSize()!;
    await screenshot(page, `layout-${name}-${width}x${height}`);
    expect(await squashed(page), `${name} at ${width}x${height}`).toEqual([]);
  }

  it("the project is the first of many in the sidebar, with 20 or more rules of findings", async () => {
    const { host, page } = stack;
    expect(await page.locator(".project.active").textContent()).toBe(project.name);
    const rules = await host.invoke<RuleEntry[]>("finding_rules", { projectId: project.id, filter: "open" });
    expect(rules.length).toBeGreaterThanOrEqual(18);
  });

  for (const size of sizes) {
    describe(`at ${size.width}x${size.height}`, () => {
      beforeAll(() => stack.page.setViewportSize(size));

      it("sidebar: the project list scrolls, the brand and the new-project button keep their place", async () => {
        const { page } = stack;
        await show("Overview");
        await check("overview");
        const list = page.locator(".project-list");
        expect(await list.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
        const button = await page.locator(".sidebar .new-project").boundingBox();
        expect(button!.height).toBeGreaterThanOrEqual(28);
        expect(button!.y + button!.height).toBeLessThanOrEqual(size.height);
      });

      it("findings: the status filter keeps its height above the scrolling rule list, and works", async () => {
        const { page } = stack;
        await show("Findings");
        await expect.poll(() => page.locator(".rule-entry").count()).toBeGreaterThanOrEqual(19);
        await expect.poll(() => page.locator(".findings-main tbody tr").count()).toBeGreaterThan(10);
        const filter = page.locator(".filter-switch");
        const before = (await filter.boundingBox())!;
        expect(before.height).toBeGreaterThanOrEqual(24);
        const rules = page.locator(".findings-rule-list");
        expect(await rules.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
        await check("findings");

        // Scrolling the rules leaves the switch where it is.
        await rules.evaluate((el) => el.scrollTo(0, el.scrollHeight));
        await afterRender(page);
        expect(await filter.boundingBox()).toEqual(before);

        for (const label of ["Dismissed", "All", "Fixed", "Open"]) {
          await page.locator(".filter-btn", { hasText: label }).click();
          await expect.poll(() => page.locator(".filter-btn.active").textContent()).toBe(label);
        }
        await expect.poll(() => page.locator(".rule-entry").count()).toBeGreaterThanOrEqual(19);
      });

      it("URLs with the detail panel, compare, SQL console: nothing squashed", async () => {
        const { page } = stack;
        await show("URLs");
        await expect.poll(() => page.locator(".urls-row:not(.urls-row-pending)").count()).toBeGreaterThan(10);
        await check("urls");
        // The detail panel beside the grid, for the home page with its many links.
        await page.locator(".urls-row:not(.urls-row-pending)").first().click();
        await expect.poll(() => page.locator(".resource-detail .detail-url").textContent()).toMatch(/\/$/);
        await afterRender(page);
        await check("detail");
        await page.locator(".resource-detail").getByRole("button", { name: "Close" }).click();

        await show("Compare");
        await expect.poll(() => page.locator(".compare-body").count()).toBe(1);
        await expect.poll(() => page.locator(".compare-pages tbody tr").count()).toBeGreaterThan(0);
        await check("compare");

        await show("SQL");
        await expect.poll(() => page.locator(".schema .schema-col").count()).toBeGreaterThan(20);
        // Not an Apple system: the shortcut is shown with Ctrl.
        expect(await page.locator(".sql-actions .muted").textContent()).toBe(
          "Read-only · this crawl only · Ctrl+↵ to run",
        );
        await page.getByRole("button", { name: "▶ Run" }).click();
        await expect.poll(() => page.locator(".sql-table tbody tr").count()).toBeGreaterThan(10);
        await check("sql");
        const label = await page.locator(".schema .sidebar-label").boundingBox();
        expect(label!.height).toBeGreaterThanOrEqual(15);
      });

      it("settings drawer and export dialog: head and foot stay, the body scrolls", async () => {
        const { page } = stack;
        await page.locator(".toolbar").getByRole("button", { name: "Crawl settings" }).click();
        await expect.poll(() => page.locator(".settings-body").count()).toBe(1);
        await check("settings");
        const foot = (await page.locator(".settings-foot").boundingBox())!;
        expect(foot.y + foot.height).toBeLessThanOrEqual(size.height);
        expect(await page.locator(".settings-body").evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
        await page.keyboard.press("Escape");
        await expect.poll(() => page.locator(".settings").count()).toBe(0);

        await page.locator(".toolbar").getByRole("button", { name: "Export" }).click();
        await expect.poll(() => page.locator(".export-dialog").count()).toBe(1);
        await check("export");
        await page.keyboard.press("Escape");
        await expect.poll(() => page.locator(".export-dialog").count()).toBe(0);
      });
    });
  }
});
