import { describe, expect, it } from "vitest";
import { comparisonRows, comparisonText, facts, readDetail, sameValue, shownFields } from "./detailModel";

describe("facts line", () => {
  it.each([
    ["an unfetched external URL", null, ["–", "status status-none", "Indexable", "–", "External"]],
    [
      "a fetched page",
      { status: 200, indexability: null, size_bytes: 2048, internal: true },
      ["200", "status status-2xx", "Indexable", "2.0 KB", "Internal"],
    ],
    [
      "a blocked page with an unknown reason",
      { status: null, indexability: "mystery", size_bytes: null, internal: false },
      ["–", "status status-none", "mystery", "–", "External"],
    ],
  ])("%s", (_name, resource, expected) => {
    const f = facts(resource);
    expect([f.status, f.statusClass, f.indexability, f.size, f.place]).toEqual(expected);
  });
});

describe("page fields", () => {
  it("lists values that are set, 0 included, in order", () => {
    const fields = shownFields({ title: "T", meta_description: "", h1_count: 0, canonical: "https://a.test/", depth: null });
    expect(fields.map((f) => [f.label, f.text, f.mono])).toEqual([
      ["Title", "T", false],
      ["H1 count", "0", false],
      ["Canonical", "https://a.test/", true],
    ]);
    expect(shownFields(null)).toEqual([]);
  });
});

describe("rendering comparison", () => {
  it.each([
    [null, undefined, true],
    [null, null, true],
    ["", null, false],
    [120, 480, false],
    [5, "5", false],
    ["Same", "Same", true],
  ])("%j against %j: same %s", (a, b, same) => {
    expect(sameValue(a, b)).toBe(same);
  });

  it("marks changed rows and reads the rendered values from the resource", () => {
    const rows = comparisonRows(
      { raw_title: null, raw_canonical: "/a", raw_meta_robots: null, raw_h1: "Hi", raw_word_count: 120, rendered_word_count: 480 },
      { title: null, canonical: "/a", meta_robots: "noindex", h1: "Hi" },
    );
    expect(rows.map((r) => [r.label, r.changed])).toEqual([
      ["Title", false],
      ["Canonical", false],
      ["Meta robots", true],
      ["H1", false],
      ["Words", true],
    ]);
    expect([null, undefined, ""].map(comparisonText)).toEqual([null, null, null]);
    expect(comparisonText(0)).toBe("0");
  });
});

it("reads a partial or malformed answer as empty parts", () => {
  expect(readDetail({ resource: null, inlinks: "x" })).toEqual({
    resource: null, issues: [], inlinks: [], outlinks: [], structured: [], render: null,
  });
});
