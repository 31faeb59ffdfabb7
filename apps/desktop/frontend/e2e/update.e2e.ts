// The update chip against the real program, with the updater's check
// answered by request routing (the loopback host has no updater).

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Project } from "../src/types";
import {
  answerCommand,
  html,
  marrowlarkBinary,
  quickCrawl,
  screenshot,
  setSettings,
  type Stack,
  startStack,
  toolbarButton,
} from "./harness";

describe.skipIf(!marrowlarkBinary())("update prompt", () => {
  let stack: Stack;
  let checks = 0;

  beforeAll(async () => {
    stack = await startStack(
      {
        "/": { body: html("Home", ["/held"]) },
        "/held": { body: html("Held"), held: true },
      },
      async (host, site) => {
        const crawled = await host.invoke<Project>("create_project", { startUrl: `${site.origin}/` });
        await setSettings(host, crawled.id, quickCrawl);
        await host.invoke("create_project", { startUrl: `http://localhost:${site.port}/` });
      },
      async (page) => {
        page.on("request", (r) => {
          if (r.url().endsWith("/invoke") && r.postData()?.includes("plugin:updater|check")) checks++;
        });
        await answerCommand(page, "plugin:updater|check", {
          rid: 1,
          currentVersion: "1.0.0",
          version: "1.1.0",
          date: null,
          body: "Faster crawls.\n<b>Not bold</b>",
          rawJson: {},
        });
      },
    );
  });

  afterAll(() => stack?.close());

  it("announces an update found at start, notes as text", async () => {
    const { page } = stack;
    const chip = page.locator(".sidebar .update-chip");
    await expect.poll(() => chip.isVisible()).toBe(true);
    expect(checks).toBe(1);
    expect(await chip.getAttribute("role")).toBe("status");
    expect(await chip.locator("strong").textContent()).toBe("Version 1.1.0 is ready");
    expect(await chip.locator(".update-notes").textContent()).toBe("Faster crawls.\n<b>Not bold</b>");
    expect(await chip.locator(".update-notes b").count()).toBe(0);
    const button = chip.getByRole("button", { name: "Update and restart" });
    await expect.poll(() => button.isEnabled()).toBe(true);
  });

  it("is disabled while a crawl of any project is live", async () => {
    const { page, site } = stack;
    const button = page.locator(".update-chip").getByRole("button", { name: "Update and restart" });
    await page.locator(".project", { hasText: "127.0.0.1" }).click();
    await toolbarButton(page, "Crawl").click();
    await site.requested("/held");
    await page.locator(".project", { hasText: "localhost" }).click();
    await expect.poll(() => page.locator(".toolbar-title h1").textContent()).toBe("localhost");
    await expect.poll(() => button.isDisabled()).toBe(true);
    expect(await button.getAttribute("title")).toBe("Finish or pause the running crawl first");
    await screenshot(page, "update-chip");

    site.release("/held");
    await expect.poll(() => button.isEnabled(), { timeout: 30_000 }).toBe(true);
    expect(await button.getAttribute("title")).toBeNull();
    expect(checks).toBe(1);
  });
});
