import { describe, expect, it } from "vitest";
import {
  cellContent,
  columnPresets,
  headerText,
  kindCounts,
  kindEntries,
  nextSort,
  presetChoice,
  presetNames,
  type Sort,
  urlColumn,
} from "./columns";

const byKey = (key: string) => columnPresets.flatMap((p) => p.columns).find((c) => c.key === key)!;

describe("sort headers", () => {
  it.each([
    ["the URL column at start gives descending", { key: "url", desc: false }, "url", { key: "url", desc: true }],
    ["a new column sorts ascending", { key: "url", desc: true }, "title", { key: "title", desc: false }],
    ["the sort column flips back to ascending", { key: "title", desc: true }, "title", { key: "title", desc: false }],
  ])("%s", (_name, sort, key, next) => {
    expect(nextSort(sort, key)).toEqual(next);
  });

  it("cycles ascending, descending, ascending on a new column and marks the header", () => {
    let sort: Sort = { key: "url", desc: false };
    const texts: string[] = [];
    for (let i = 0; i < 3; i++) {
      sort = nextSort(sort, "title");
      texts.push(headerText(byKey("title"), sort));
    }
    expect(texts).toEqual(["Title ↑", "Title ↓", "Title ↑"]);
    expect(headerText(urlColumn, sort)).toBe("URL");
  });
});

describe("type list", () => {
  it.each([
    ["counts of the view", [["html", 1200], ["image", 3]], "html", ["All types (1,203)", "HTML (1,200)", "Images (3)"]],
    ["the current type with none", [["css", 2]], "html", ["All types (2)", "HTML (0)", "CSS (2)"]],
    ["failed counts: the current type alone", [], "html", ["All types (0)", "HTML (0)"]],
    ["all types current", [["other", 1], ["js", 4]], "", ["All types (5)", "JavaScript (4)", "Other (1)"]],
  ])("%s", (_name, pairs, current, labels) => {
    expect(kindEntries(kindCounts(pairs), current).map((e) => e.label)).toEqual(labels);
  });

  it("reads only well-formed pairs", () => {
    expect([...kindCounts([["html", 2], ["x"], null, [3, 4], "css"])]).toEqual([["html", 2]]);
    expect(kindCounts("not a list").size).toBe(0);
  });
});

describe("presets", () => {
  it("offers custom extraction only with extractors, falling back to SEO basics", () => {
    expect(presetNames([])).toEqual(["SEO basics", "Structure", "Performance"]);
    expect(presetNames(["Price"])).toContain("Custom extraction");
    const none = presetChoice("Custom extraction", []);
    expect(none.columns.map((c) => c.key)).toEqual(["url", "status", "indexability", "title", "meta_description", "h1", "word_count"]);
    expect(none.extract).toEqual([]);
    const two = presetChoice("Custom extraction", ["Price", "SKU"]);
    expect(two.columns.map((c) => [c.key, c.label, c.width])).toEqual([
      ["url", "URL", 420],
      ["x0", "Price", 260],
      ["x1", "SKU", 260],
    ]);
    expect(two.extract).toEqual(["Price", "SKU"]);
    expect(presetChoice("Performance", ["Price"]).extract).toEqual([]);
  });
});

describe("cells", () => {
  it.each([
    ["status", 404, "404", "status status-4xx"],
    ["status", 1200, "1200", "status status-5xx"],
    ["status", null, "–", "status status-none"],
    ["indexability", "indexable", "Indexable", undefined],
    ["indexability", "blocked_by_robots", "Blocked by robots.txt", undefined],
    ["indexability", "constructor", "constructor", undefined],
    ["indexability", null, "", undefined],
    ["size_bytes", 2048, "2.0 KB", undefined],
    ["size_bytes", null, "–", undefined],
    ["title", null, "", undefined],
    ["title", "<b>Bold</b>", "<b>Bold</b>", undefined],
    ["word_count", 12345, "12345", undefined],
    ["importance", 0, "0", undefined],
  ])("%s %j", (key, value, text, cls) => {
    const content = cellContent(byKey(key), value);
    expect(content.text).toBe(text);
    expect(content.statusClass).toBe(cls);
  });
});
