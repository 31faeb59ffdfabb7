// The frame against the real program: welcome and the new-project form,
// creating a project from typed text, refusing another scheme than http(s),
// the crawl select with pinning, and a crawl list answered after another
// project was chosen.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Crawl, Project } from "../src/types";
import {
  afterRender,
  crawlThroughWindow,
  holdAnswers,
  html,
  marrowlarkBinary,
  quickCrawl,
  replaceText,
  screenshot,
  setSettings,
  type Stack,
  startStack,
  until,
} from "./harness";

describe.skipIf(!marrowlarkBinary())("application frame", () => {
  let stack: Stack;

  beforeAll(async () => {
    stack = await startStack({
      "/robots.txt": { type: "text/plain", body: "User-agent: *\nAllow: /\n" },
      "/Shop": { body: html("Shop", ["/Shop/a"]) },
      "/Shop/a": { body: html("A") },
    });
  });

  afterAll(() => stack?.close());

  it("welcomes a user without projects; both buttons open the one form", async () => {
    const { page, host } = stack;
    await expect.poll(() => page.locator(".welcome").isVisible()).toBe(true);
    await expect.poll(() => page.locator(".statusbar").textContent()).toContain("Ready");
    expect(await page.locator(".welcome").textContent()).toContain("Create a project to start crawling a website.");
    expect(await page.locator(".welcome-logo").getAttribute("alt")).toBe("Marrowlark");
    await screenshot(page, "welcome");

    await page.locator(".sidebar .new-project").click();
    expect(await page.locator(".new-project-form").count()).toBe(2);
    expect(await page.locator(".welcome .new-project-form input[name=url]").inputValue()).toBe("https://");
    await page.locator(".sidebar .new-project-form").getByRole("button", { name: "Cancel" }).click();
    expect(await page.locator(".new-project-form").count()).toBe(0);

    await page.locator(".welcome").getByRole("button", { name: "+ New project" }).click();
    expect(await page.locator(".new-project-form").count()).toBe(2);
    // The untouched text submits nothing.
    await page.locator(".welcome .new-project-form").getByRole("button", { name: "Add" }).click();
    expect(await page.locator(".new-project-form").count()).toBe(2);
    expect(await host.invoke<unknown[]>("list_projects")).toEqual([]);
  });

  it("creates a project from typed text: scheme and host lower-cased, path kept", async () => {
    const { page, site } = stack;
    const input = page.locator(".welcome .new-project-form input[name=url]");
    await replaceText(input, ` HTTP://127.0.0.1:${site.port}/Shop `);
    await input.press("Enter");
    await expect.poll(() => page.locator(".toolbar-title h1").textContent()).toBe("127.0.0.1");
    expect(await page.locator(".toolbar-title .muted").textContent()).toBe(`http://127.0.0.1:${site.port}/Shop`);
    expect(await page.locator(".new-project-form").count()).toBe(0);
    expect(await page.locator(".project.active").getAttribute("title")).toBe(`http://127.0.0.1:${site.port}/Shop`);
    const select = page.locator("select.select");
    expect(await select.isDisabled()).toBe(true);
    expect(await select.locator("option").allTextContents()).toEqual(["No crawls yet"]);
    expect(await page.locator(".view .empty").textContent()).toContain("Start the first crawl");
  });

  it("a failing create shows the error and keeps the form with its text", async () => {
    const { page } = stack;
    await page.locator(".sidebar .new-project").click();
    const input = page.locator(".sidebar .new-project-form input[name=url]");
    await replaceText(input, "bad host.test");
    await input.press("Enter");
    await expect.poll(() => page.locator(".statusbar .error").isVisible()).toBe(true);
    expect(await page.locator(".statusbar .error").textContent()).toMatch(/ ✕$/);
    expect(await input.inputValue()).toBe("bad host.test");
    await page.locator(".statusbar .error").click();
    expect(await page.locator(".statusbar .error").count()).toBe(0);
    await page.locator(".sidebar .new-project-form").getByRole("button", { name: "Cancel" }).click();
  });

  it("refuses a start URL of another scheme in the form and creates nothing", async () => {
    const { page, host } = stack;
    const before = await host.invoke<Project[]>("list_projects");
    await page.locator(".sidebar .new-project").click();
    const form = page.locator(".sidebar .new-project-form");
    const input = form.locator("input[name=url]");
    await replaceText(input, "ftp://example.com/");
    await form.getByRole("button", { name: "Add" }).click();
    await expect
      .poll(() => form.locator(".form-error").textContent())
      .toBe("Only http:// and https:// addresses can be crawled, not ftp:// ones.");
    expect(await input.getAttribute("aria-invalid")).toBe("true");
    expect(await input.inputValue()).toBe("ftp://example.com/");
    await screenshot(page, "new-project-ftp");
    // Nothing was asked of the application: no project, no error in the status bar.
    await afterRender(page);
    expect(await host.invoke<Project[]>("list_projects")).toEqual(before);
    expect(await page.locator(".project").count()).toBe(before.length);
    expect(await page.locator(".statusbar .error").count()).toBe(0);
    // Typing again takes the message away.
    await input.press("End");
    await input.press("Backspace");
    expect(await form.locator(".form-error").count()).toBe(0);
    await form.getByRole("button", { name: "Cancel" }).click();
  });

  it("offers finished crawls in the select; pinning an older one keeps the newest selected", async () => {
    const { page, host } = stack;
    const [project] = await host.invoke<Project[]>("list_projects");
    await setSettings(host, project.id, quickCrawl);
    for (let n = 1; n <= 2; n++) await crawlThroughWindow(page, host, project.id, n);
    const select = page.locator("select.select");
    await expect.poll(() => select.locator("option").count()).toBe(2);
    const options = await select.locator("option").allTextContents();
    expect(options[0]).toMatch(/^Crawl #2 · [A-Z][a-z]{2} \d{1,2}, \d{2}:\d{2} [AP]M · 2 URLs$/);
    expect(options[1]).toMatch(/^Crawl #1 · .* · 2 URLs · Baseline$/);
    const crawls = await host.invoke<Crawl[]>("list_crawls", { projectId: project.id });
    expect(await select.inputValue()).toBe(String(crawls[0].id));
    expect(await page.locator(".statusbar").textContent()).toMatch(/^Crawl #2 · completed · 2 URLs · 0 errors · \d+s/);

    await select.selectOption(String(crawls[1].id));
    const pin = page.locator(".icon-btn.pin");
    expect(await pin.getAttribute("aria-label")).toBe("Pin crawl");
    await pin.click();
    await until(
      () => host.invoke<Crawl[]>("list_crawls", { projectId: project.id }),
      (list) => list[1].pinned,
    );
    await expect.poll(() => select.locator("option").nth(1).textContent()).toMatch(/ · Baseline · Pinned$/);
    expect(await select.inputValue()).toBe(String(crawls[0].id));
    expect(await pin.getAttribute("aria-pressed")).toBe("false");

    // The longest label (baseline and pinned) shows whole, and as the picker's tooltip.
    await select.selectOption(String(crawls[1].id));
    await expect.poll(() => select.getAttribute("title")).toMatch(/^Crawl #1 · .* · Baseline · Pinned$/);
    await screenshot(page, "toolbar-baseline-pinned");
  });

  it("drops a crawl list that answers after another project was chosen", async () => {
    const { page, host, site } = stack;
    const projects = await host.invoke<Project[]>("list_projects");
    const other = await host.invoke<Project>("create_project", {
      startUrl: `http://localhost:${site.port}/`,
    });
    await page.reload();
    await expect.poll(() => page.locator(".project").count()).toBe(2);
    await page.locator(".project", { hasText: other.name }).click();
    await expect.poll(() => page.locator(".toolbar-title h1").textContent()).toBe(other.name);

    const held = await holdAnswers(page, (command, args) => command === "list_crawls" && args.projectId === projects[0].id);
    await page.locator(".project", { hasText: "127.0.0.1" }).click();
    const late = await held.next();
    await page.locator(".project", { hasText: other.name }).click();
    await expect.poll(() => page.locator(".toolbar-title h1").textContent()).toBe(other.name);
    expect(await page.locator("select.select option").allTextContents()).toEqual(["No crawls yet"]);
    const answered = page.waitForResponse((r) => {
      const body = r.request().postDataJSON() as { command?: string; args?: { projectId?: number } } | null;
      return body?.command === "list_crawls" && body.args?.projectId === projects[0].id;
    });
    late.release();
    await answered;
    await afterRender(page);
    expect(await page.locator("select.select option").allTextContents()).toEqual(["No crawls yet"]);
    expect(await page.locator(".toolbar-title h1").textContent()).toBe(other.name);
    expect(await page.locator(".view .empty").textContent()).toContain("Start the first crawl");
    await page.unroute("**/invoke");
  });
});
