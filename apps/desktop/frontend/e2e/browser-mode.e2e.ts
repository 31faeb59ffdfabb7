// The front end in a browser, served by `marrowlark --serve`, with what the
// host gives a browser in place of the window's plug-ins: an export arrives
// as a download whose bytes are those the export command writes, and the
// rule help's link opens the rule's page in a new tab. Nothing leaves
// 127.0.0.1: the rule site's page is answered here.

import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Crawl, Project } from "../src/types";
import {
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

describe.skipIf(!marrowlarkBinary())("the browser's stand-ins for the window's plug-ins", () => {
  let stack: Stack;
  let project: Project;
  let crawl: Crawl;
  let folder: string;
  const elsewhere: string[] = [];

  beforeAll(async () => {
    folder = await mkdtemp(join(tmpdir(), "marrowlark-browser-mode-"));
    stack = await startStack(
      {
        "/robots.txt": { type: "text/plain", body: "User-agent: *\nAllow: /\n" },
        "/": { body: html("Home", ["/a", "/missing"]) },
        "/a": { body: html("A, with a comma", ["/"]) },
        "/missing": { status: 404, body: html("Gone") },
      },
      async (host, site) => {
        project = await host.invoke<Project>("create_project", { startUrl: `${site.origin}/` });
        await setSettings(host, project.id, quickCrawl);
        await host.invoke("start_crawl", { projectId: project.id });
        [crawl] = await until(
          () => host.invoke<Crawl[]>("list_crawls", { projectId: project.id }),
          (list) => list[0]?.outcome === "completed",
        );
      },
      async (page) => {
        await page.context().route(
          (url) => url.hostname !== "127.0.0.1",
          async (route) => {
            elsewhere.push(route.request().url());
            await route.fulfill({ contentType: "text/html", body: "<title>Rule</title><h1>The rule's page</h1>" });
          },
        );
      },
    );
  });

  afterAll(async () => {
    await stack?.close();
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  it("hands an export over as a download of the file the export command writes", async () => {
    const { page, host } = stack;
    await page.locator(`.project[title="${project.start_url}"]`).click();
    await expect.poll(() => page.locator(".toolbar-title .muted").textContent()).toBe(project.start_url);
    await toolbarButton(page, "Export").click();
    const dialog = page.getByRole("dialog", { name: "Export" });
    await expect.poll(() => dialog.isVisible()).toBe(true);
    await dialog.locator('.option:has(strong:text-is("Internal URLs"))').click();
    await dialog.locator(".segmented").getByRole("button", { name: "CSV", exact: true }).click();
    const arriving = page.waitForEvent("download");
    await dialog.getByRole("button", { name: "Export…" }).click();
    const download = await arriving;
    expect(download.suggestedFilename()).toBe(`127-0-0-1-crawl-${crawl.id}-urls.csv`);
    const received = await readFile((await download.path())!);
    await expect.poll(() => dialog.locator(".export-ok").textContent()).toBe("Exported 3 rows.");
    await screenshot(page, "browser-mode-export-downloaded");

    const written = join(folder, "urls.csv");
    await host.invoke("export_crawl", { crawlId: crawl.id, dataset: "urls", format: "csv", path: written });
    expect(received.toString("utf8")).toBe((await readFile(written)).toString("utf8"));
    expect(received.toString("utf8")).toMatch(/^url,status,indexability,title,/);
    // Handed over once, it is gone from the data folder.
    const downloads = join(host.dataDir, "app.marrowlark.desktop", "downloads");
    await expect.poll(() => readdir(downloads)).toEqual([]);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
  });

  it("opens the rule help's page in a new tab", async () => {
    const { page, app } = stack;
    await page.locator(".tab", { hasText: "Findings" }).click();
    await page.locator(".rule-entry", { hasText: "Broken internal link (4xx)" }).click();
    const help = page.locator(".rule-help");
    await expect.poll(() => help.count()).toBe(1);
    await help.getByRole("button").first().click();
    const before = page.url();
    const popup = page.waitForEvent("popup");
    await help.getByRole("button", { name: "Read this on marrowlark.app" }).click();
    const tab = await popup;
    await tab.waitForLoadState();
    expect(tab.url()).toBe("https://marrowlark.app/rules/broken-internal-link");
    expect(await tab.locator("h1").textContent()).toBe("The rule's page");
    expect(elsewhere).toEqual(["https://marrowlark.app/rules/broken-internal-link"]);
    expect(page.url()).toBe(before);
    expect(app.context.pages()).toHaveLength(2);
    await screenshot(page, "browser-mode-rule-help");
    await screenshot(tab, "browser-mode-rule-page");
    await tab.close();
  });
});
