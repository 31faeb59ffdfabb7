import { describe, expect, it } from "vitest";
import {
  BOT_INFO_URL,
  configToSave,
  editStateOf,
  progressText,
  progressWidth,
  speedPresetInForce,
  splitLines,
  toCount,
  toKeep,
  userAgentPresetInForce,
  userAgentPresets,
} from "./model";

describe("splitLines", () => {
  it.each([
    ["", []],
    ["\n\n  \n", []],
    ["/blog/", ["/blog/"]],
    ["  /a/  \n\n\t/b/\n", ["/a/", "/b/"]],
    ["/a/\r\n/b/\r\n\r\n", ["/a/", "/b/"]],
    ["/a/\n/a/\n/b/", ["/a/", "/a/", "/b/"]],
  ])("%j gives %j", (text, lines) => {
    expect(splitLines(text)).toEqual(lines);
  });
});

describe("the user-agent preset in force", () => {
  const byId = (id: string) => userAgentPresets.find((p) => p.id === id)!.userAgent;
  it.each([
    ["a new project's default (version 1.0.0)", `Mozilla/5.0 (compatible; MarrowlarkBot/1.0.0; +${BOT_INFO_URL})`, "marrowlark"],
    ["the product preset (version 0.1)", byId("marrowlark"), "marrowlark"],
    ["Googlebot smartphone", byId("googlebot-mobile"), "googlebot-mobile"],
    ["Googlebot desktop", byId("googlebot-desktop"), "googlebot-desktop"],
    ["Chrome", byId("chrome"), "chrome"],
    ["the crawler's token anywhere", "MyAgency MarrowlarkBot audit", "marrowlark"],
    ["a Chrome string edited by hand", byId("chrome") + " extra", "custom"],
    ["a hand-typed agent", "AuditBot/2.0", "custom"],
    ["an empty agent", "", "custom"],
    ["a missing agent", undefined, "custom"],
  ])("%s", (_, agent, preset) => {
    expect(userAgentPresetInForce(agent)).toBe(preset);
  });

  it("Chrome keeps the crawler's robots token; Googlebot uses Google's", () => {
    expect(userAgentPresets.map((p) => [p.id, p.robotsAgent])).toEqual([
      ["marrowlark", "MarrowlarkBot"],
      ["googlebot-mobile", "Googlebot"],
      ["googlebot-desktop", "Googlebot"],
      ["chrome", "MarrowlarkBot"],
    ]);
    for (const p of userAgentPresets.slice(1)) expect(p.userAgent).toContain("Chrome/131.0.0.0");
  });
});

describe("the speed preset in force", () => {
  it.each([
    [5, 5, "polite"],
    [10, 20, "fast"],
    [5, 20, "custom"],
    [10, 5, "custom"],
    [undefined, undefined, "custom"],
  ])("%s parallel, %s per second: %s", (concurrency, maxRps, preset) => {
    expect(speedPresetInForce({ concurrency, max_rps: maxRps })).toBe(preset);
  });
});

describe("number fields", () => {
  it.each([
    ["", 0, 1],
    ["2.9", 2, 2],
    ["-3", 0, 1],
    ["0", 0, 1],
    ["0.5", 0, 1],
    ["abc", 0, 1],
    ["Infinity", 0, 1],
    ["1000", 1000, 1000],
    ["1e3", 1000, 1000],
  ])("%j: setting %d, keep %d", (text, count, keep) => {
    expect(toCount(text)).toBe(count);
    expect(toKeep(text)).toBe(keep);
  });
});

describe("the config Save sends", () => {
  const project = (config: Record<string, unknown>) => ({
    name: "shop",
    config_json: JSON.stringify(config),
    keep_crawls: 10,
  });

  it("keeps every stored key, fills an absent use_sitemaps and leaves an absent render out", () => {
    const stored = {
      start_url: "https://shop.test/",
      max_body_bytes: 10485760,
      future_key: { nested: [1, 2] },
      include: ["/a/", "  "],
      extractors: [{ name: " price ", kind: "regex", expr: " (\\d+) ", attr: null, note: "kept" }],
    };
    const edit = editStateOf(project(stored));
    expect(edit.include).toBe("/a/\n  ");
    const sent = configToSave(edit);
    expect(sent).toEqual({
      ...stored,
      use_sitemaps: true,
      include: ["/a/"],
      exclude: [],
      sitemaps: [],
    });
    expect("render" in sent).toBe(false);
  });

  it("sends the text areas' lines and a use_sitemaps already set, even when false", () => {
    const edit = editStateOf(project({ use_sitemaps: false, render: true, sitemaps: ["https://shop.test/s.xml"] }));
    edit.exclude = "\\?sort=\r\n\r\n /wp-admin/ ";
    const sent = configToSave(edit);
    expect(sent.use_sitemaps).toBe(false);
    expect(sent.render).toBe(true);
    expect(sent.sitemaps).toEqual(["https://shop.test/s.xml"]);
    expect(sent.exclude).toEqual(["\\?sort=", "/wp-admin/"]);
    expect(sent.extractors).toEqual([]);
  });

  it("reads settings that are not an object as empty", () => {
    expect(editStateOf({ name: "x", config_json: "[1,2]", keep_crawls: 3 }).config).toEqual({});
    expect(editStateOf({ name: "x", config_json: "not json", keep_crawls: 3 }).config).toEqual({});
  });
});

describe("the download progress", () => {
  it.each([
    [{ done: 0, total: null }, "5%", "Downloading Chromium 155.0.8059.39 · 0 MB"],
    [{ done: 3 * 1048576 + 600000, total: null }, "5%", "Downloading Chromium 155.0.8059.39 · 4 MB"],
    [{ done: 45 * 1048576, total: 90 * 1048576 }, "50%", "Downloading Chromium 155.0.8059.39 · 45 / 90 MB"],
    [{ done: 1048576, total: 4 * 1048576 }, "25%", "Downloading Chromium 155.0.8059.39 · 1 / 4 MB"],
  ])("%j", (progress, width, text) => {
    expect(progressWidth(progress)).toBe(width);
    expect(progressText("155.0.8059.39", progress)).toBe(text);
  });
});
