// The crawl settings drawer and the export dialog against the real program:
// the application's messages in the drawer's footer with the edits kept,
// saving and reopening, closing without saving, deleting a project (not while
// it crawls), and exports of a crawled project to files the test chooses.
// The loopback host has no save dialog, so the test answers
// `plugin:dialog|save` itself.

import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Crawl, Page as FindingsPage, Finding, Project } from "../src/types";
import {
  afterRender,
  html,
  marrowlarkBinary,
  type Page,
  quickCrawl,
  screenshot,
  setSettings,
  type Stack,
  startStack,
  toolbarButton,
  until,
} from "./harness";

function drawer(page: Page): Locator {
  return page.getByRole("dialog", { name: "Crawl settings" });
}

function exportDialog(page: Page): Locator {
  return page.getByRole("dialog", { name: "Export" });
}

async function openSettings(page: Page): Promise<Locator> {
  await toolbarButton(page, "Crawl settings").click();
  await expect.poll(() => drawer(page).isVisible()).toBe(true);
  return drawer(page);
}

async function selectProject(page: Page, startUrl: string): Promise<void> {
  await page.locator(`.project[title="${startUrl}"]`).click();
  await expect.poll(() => page.locator(".toolbar-title .muted").textContent()).toBe(startUrl);
}

describe.skipIf(!marrowlarkBinary())("crawl settings and exports", () => {
  let stack: Stack;
  let main: Project;
  let slow: Project;
  let folder: string;
  /** What the save dialog answers next; the options it was opened with. */
  let chosen: string | null = null;
  const dialogs: unknown[] = [];

  beforeAll(async () => {
    folder = await mkdtemp(join(tmpdir(), "marrowlark-exports-"));
    stack = await startStack(
      {
        "/robots.txt": { type: "text/plain", body: "User-agent: *\nAllow: /\n" },
        "/": { body: html("Home", ["/a", "/b", "/missing"]) },
        "/a": { body: html("A", ["/"]) },
        "/b": { body: html("B, with a comma", ["/a"]) },
        "/missing": { status: 404, body: html("Gone") },
        "/slow": { body: html("Slow", ["/slow/next"]), held: true },
        "/slow/next": { body: html("Next"), held: true },
      },
      async (host, site) => {
        main = await host.invoke<Project>("create_project", { startUrl: `${site.origin}/` });
        slow = await host.invoke<Project>("create_project", { startUrl: `http://localhost:${site.port}/slow` });
        await setSettings(host, main.id, quickCrawl);
        await setSettings(host, slow.id, quickCrawl);
        await host.invoke("start_crawl", { projectId: main.id });
        await until(
          () => host.invoke<Crawl[]>("list_crawls", { projectId: main.id }),
          (list) => list[0]?.outcome === "completed",
        );
      },
      async (page) => {
        await page.route("**/invoke", async (route) => {
          const body = route.request().postDataJSON() as { command: string; args: { options?: unknown } };
          if (body.command !== "plugin:dialog|save") return route.fallback();
          dialogs.push(body.args.options);
          await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(chosen) });
        });
      },
    );
  });

  afterAll(async () => {
    await stack?.close();
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  it("shows the application's message in the footer and keeps the edits", async () => {
    const { page } = stack;
    await selectProject(page, main.start_url);
    const d = await openSettings(page);
    expect(await d.getByRole("heading", { name: "Crawl settings" }).isVisible()).toBe(true);
    const name = d.getByLabel("Project name", { exact: true });
    expect(await name.inputValue()).toBe(main.name);
    await name.fill("Renamed shop");
    const maxUrls = d.getByLabel("Max URLs", { exact: true });
    expect(await maxUrls.inputValue()).toBe("10000");
    await maxUrls.fill("");
    await d.getByRole("button", { name: "Save", exact: true }).click();
    const error = d.locator(".settings-foot .form-error");
    await expect.poll(() => error.textContent()).toBe("Max URLs must be at least 1");
    expect(await name.inputValue()).toBe("Renamed shop");
    expect(await maxUrls.inputValue()).toBe("");
    await screenshot(page, "settings-validation");

    // A pattern the regular-expression engine refuses: the footer shows the
    // host's answer as it came.
    await maxUrls.fill("2.9");
    // (A field's name includes its text once it has some: find it by its placeholder.)
    const include = d.getByPlaceholder("/blog/");
    await include.fill("/shop/\n(\n");
    const answered = page.waitForResponse((r) => r.url().endsWith("/invoke") && r.request().postData()!.includes("update_project"));
    await d.getByRole("button", { name: "Save", exact: true }).click();
    const response = await answered;
    const sent = (response.request().postDataJSON() as { args: { config: Record<string, unknown> } }).args.config;
    expect(sent.max_urls).toBe(2);
    expect(sent.include).toEqual(["/shop/", "("]);
    expect(response.status()).toBe(422);
    const message = await response.text();
    expect(message).toMatch(/^Invalid pattern `\(`: /);
    await expect.poll(() => error.textContent()).toBe(message);
    expect(await include.inputValue()).toBe("/shop/\n(\n");

    // Nothing was saved.
    const [stored] = (await stack.host.invoke<Project[]>("list_projects")).filter((p) => p.id === main.id);
    expect(stored.name).toBe(main.name);
    expect(JSON.parse(stored.config_json).max_urls).toBe(10000);
  });

  it("closes without saving on Escape, but not when a selection is dragged out of a field", async () => {
    const { page } = stack;
    // Still open from the previous test, with its edits.
    const d = drawer(page);
    const name = d.getByLabel("Project name", { exact: true });
    const box = (await name.boundingBox())!;
    await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(40, 300, { steps: 5 });
    await page.mouse.up();
    expect(await d.isVisible()).toBe(true);

    await name.focus();
    await page.keyboard.press("Escape");
    await expect.poll(() => d.count()).toBe(0);
    await openSettings(page);
    expect(await d.getByLabel("Project name", { exact: true }).inputValue()).toBe(main.name);
    expect(await d.locator(".form-error").count()).toBe(0);

    // A press on the dimmed layer beside the drawer closes it too.
    await page.mouse.click(40, 300);
    await expect.poll(() => d.count()).toBe(0);
  });

  it("saves a speed preset, an extractor and a keep count, and shows them on reopening", async () => {
    const { page, host } = stack;
    let d = await openSettings(page);
    const speed = d.locator(".segmented");
    expect(await speed.locator("button.active").textContent()).toBe("Custom");
    expect(await d.getByText("Custom speed.").isVisible()).toBe(true);
    await speed.getByRole("button", { name: "My own site" }).click();
    expect(await speed.locator("button.active").textContent()).toBe("My own site");
    expect(await d.getByLabel("Parallel requests", { exact: true }).inputValue()).toBe("10");
    expect(await d.getByLabel("Requests per second (per host)", { exact: true }).inputValue()).toBe("20");

    await d.getByRole("button", { name: "+ Add extractor" }).click();
    await d.getByRole("textbox", { name: "Name", exact: true }).fill("price");
    await d.getByRole("textbox", { name: "Expression", exact: true }).fill(".price");
    await d.locator(".field-inline input").fill("3");
    await d.getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => d.count()).toBe(0);

    const [stored] = (await host.invoke<Project[]>("list_projects")).filter((p) => p.id === main.id);
    expect(stored.keep_crawls).toBe(3);
    const config = JSON.parse(stored.config_json);
    expect([config.concurrency, config.max_rps]).toEqual([10, 20]);
    expect(config.extractors).toEqual([{ name: "price", kind: "css", expr: ".price", attr: null }]);
    expect(config.use_sitemaps).toBe(false);

    d = await openSettings(page);
    expect(await d.locator(".segmented button.active").textContent()).toBe("My own site");
    expect(await d.getByText("Only for sites you run — this can load small servers.").isVisible()).toBe(true);
    expect(await d.getByRole("textbox", { name: "Name", exact: true }).inputValue()).toBe("price");
    expect(await d.getByRole("textbox", { name: "Expression", exact: true }).inputValue()).toBe(".price");
    expect(await d.locator(".field-inline input").inputValue()).toBe("3");
    await d.locator(".danger-zone").scrollIntoViewIfNeeded();
    await screenshot(page, "settings-saved");
    await d.getByRole("button", { name: "Cancel", exact: true }).click();
    await expect.poll(() => d.count()).toBe(0);
  });

  describe("exports", () => {
    let crawl: Crawl;

    beforeAll(async () => {
      [crawl] = await stack.host.invoke<Crawl[]>("list_crawls", { projectId: main.id });
    });

    async function exportWith(page: Page, dataset: string, format: string | null, path: string | null) {
      const e = exportDialog(page);
      if (!(await e.isVisible())) {
        await toolbarButton(page, "Export").click();
        await expect.poll(() => e.isVisible()).toBe(true);
      }
      await e.locator(`.option:has(strong:text-is("${dataset}"))`).click();
      if (format) await e.locator(".segmented").getByRole("button", { name: format, exact: true }).click();
      chosen = path;
      const before = dialogs.length;
      await e.getByRole("button", { name: "Export…" }).click();
      await expect.poll(() => dialogs.length).toBe(before + 1);
      await expect.poll(() => e.getByRole("button", { name: "Export…" }).isEnabled()).toBe(true);
      return e;
    }

    it("writes the internal URLs as CSV and reports the rows", async () => {
      const { page } = stack;
      await selectProject(page, main.start_url);
      const path = join(folder, "urls.csv");
      const e = await exportWith(page, "Internal URLs", "CSV", path);
      expect(dialogs.at(-1)).toEqual({
        defaultPath: `127-0-0-1-crawl-${crawl.id}-urls.csv`,
        filters: [{ name: "CSV", extensions: ["csv"] }],
      });
      expect(await e.getByText(`From crawl #${crawl.number}.`).isVisible()).toBe(true);
      await expect.poll(() => e.locator(".export-ok").textContent()).toBe("Exported 4 rows.");
      const lines = (await readFile(path, "utf8")).trimEnd().split("\n");
      expect(lines).toHaveLength(5);
      expect(lines[0]).toMatch(/^url,status,indexability,title,/);
      await screenshot(page, "export-finished");
    });

    it("writes the findings as Parquet and a sitemap, each with its count", async () => {
      const { page, host } = stack;
      const findings = await host.invoke<FindingsPage<Finding>>("list_findings", {
        projectId: main.id, rule: null, filter: "all", offset: 0, limit: 1,
      });
      expect(findings.total).toBeGreaterThan(0);
      const parquet = join(folder, "findings.parquet");
      let e = await exportWith(page, "Findings", "Parquet", parquet);
      expect((dialogs.at(-1) as { defaultPath: string }).defaultPath).toBe("127-0-0-1-findings.parquet");
      await expect.poll(() => e.locator(".export-ok").textContent()).toBe(`Exported ${findings.total} findings.`);
      expect((await readFile(parquet)).subarray(0, 4).toString()).toBe("PAR1");

      const sitemap = join(folder, "sitemap.xml");
      e = await exportWith(page, "Generate sitemap.xml", null, sitemap);
      expect(await e.locator(".segmented").count()).toBe(0);
      expect(dialogs.at(-1)).toEqual({ defaultPath: "sitemap.xml", filters: [{ name: "XML sitemap", extensions: ["xml"] }] });
      await expect.poll(() => e.locator(".export-ok").textContent()).toBe("Wrote 3 URLs.");
      expect((await readFile(sitemap, "utf8")).match(/<url>/g)).toHaveLength(3);
    });

    it("shows a failure without a success text, and nothing for a cancel", async () => {
      const { page } = stack;
      let e = await exportWith(page, "Links", "Excel", join(folder, "no-such-folder", "links.xlsx"));
      await expect.poll(() => e.locator(".form-error").count()).toBe(1);
      expect(((await e.locator(".form-error").textContent()) ?? "").length).toBeGreaterThan(0);
      expect(await e.locator(".export-ok").count()).toBe(0);

      e = await exportWith(page, "Links", null, null);
      await afterRender(page);
      expect(await e.locator(".form-error").count()).toBe(0);
      expect(await e.locator(".export-ok").count()).toBe(0);
      await e.getByRole("button", { name: "Close", exact: true }).first().click();
      await expect.poll(() => e.count()).toBe(0);
    });

    it("opens on Findings when the project has no viewable crawl", async () => {
      const { page } = stack;
      await selectProject(page, slow.start_url);
      await toolbarButton(page, "Export").click();
      const e = exportDialog(page);
      await expect.poll(() => e.isVisible()).toBe(true);
      expect(await e.locator(".option.active").textContent()).toContain("Findings");
      expect(await e.locator(".option.disabled").count()).toBe(7);
      expect(await e.locator(".option.disabled input:disabled").count()).toBe(7);
      expect(await e.getByText(/From crawl #/).count()).toBe(0);
      await page.keyboard.press("Escape");
      await expect.poll(() => e.count()).toBe(0);
    });
  });

  it("disables both delete buttons while the project crawls, and deletes it once idle", async () => {
    const { page, host, site } = stack;
    await selectProject(page, slow.start_url);
    let d = await openSettings(page);
    await d.getByRole("button", { name: "Delete project…" }).click();
    const confirm = d.getByRole("button", { name: `Yes, delete ${slow.name}` });
    expect(await confirm.isEnabled()).toBe(true);

    // A crawl started elsewhere becomes live with its first progress report,
    // which follows a fetch that ends at least 200 ms after the start.
    await host.invoke("start_crawl", { projectId: slow.id });
    await site.requested("/slow");
    await new Promise((r) => setTimeout(r, 300));
    site.release("/slow");
    await expect.poll(() => confirm.isDisabled(), { timeout: 30_000 }).toBe(true);
    await d.getByRole("button", { name: "Cancel", exact: true }).first().click();
    const first = d.getByRole("button", { name: "Delete project…" });
    expect(await first.isDisabled()).toBe(true);
    expect(await first.getAttribute("title")).toBe("Stop the running crawl first");
    await page.keyboard.press("Escape");

    site.release("/slow/next");
    await expect.poll(() => toolbarButton(page, "Crawl").isVisible(), { timeout: 30_000 }).toBe(true);
    d = await openSettings(page);
    await d.getByRole("button", { name: "Delete project…" }).click();
    await d.getByRole("button", { name: `Yes, delete ${slow.name}` }).click();
    await expect.poll(() => d.count()).toBe(0);
    await expect.poll(() => page.locator(".project").count()).toBe(1);
    expect((await host.invoke<Project[]>("list_projects")).map((p) => p.id)).toEqual([main.id]);
    expect(await page.locator(".toolbar-title .muted").textContent()).toBe(main.start_url);
  });
});
