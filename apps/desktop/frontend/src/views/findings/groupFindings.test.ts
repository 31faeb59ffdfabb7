import { describe, expect, it } from "vitest";
import type { Finding } from "../../types";
import {
  displayRows,
  groupFindings,
  groupTicked,
  headerTicked,
  toggleGroup,
  toggleHeader,
  toggleOne,
} from "./groupFindings";

let nextId = 1;
function finding(rule: string, pattern: string, size: number, extra: Partial<Finding> = {}): Finding {
  const id = nextId++;
  return {
    id,
    rule,
    severity: "notice",
    url: `https://a.test${pattern.replace(/\*/g, String(id))}`,
    element: "",
    status: "open",
    first_seen_crawl: 1,
    last_seen_crawl: 1,
    status_crawl: null,
    note: null,
    importance: 0.5,
    priority: 6.25,
    path_pattern: pattern,
    group_size: size,
    group_priority: 6.25,
    ...extra,
  };
}

const shape = (rows: Finding[]) =>
  displayRows(groupFindings(rows), new Set(groupFindings(rows).map((g) => g.key))).map((r) =>
    r.kind === "group" ? `group ${r.group.key} ${r.group.size}/${r.group.rows.length}` : `row ${r.finding.id}${r.inGroup ? " in" : ""}`,
  );

describe("groupFindings", () => {
  it("folds consecutive rows of one rule and path pattern; a page boundary joins up after Load more", () => {
    const all = [1, 2, 3, 4, 5].map(() => finding("missing-h1", "/p/*", 5));
    const first = all.slice(0, 3);
    const [group] = groupFindings(first);
    expect(group).toMatchObject({ key: "missing-h1|/p/*", size: 5, rows: first });
    // The group's box ticks only what is loaded.
    const ticked = toggleGroup(group, new Set());
    expect([...ticked]).toEqual(first.map((f) => f.id));
    expect(groupTicked(group, ticked)).toBe(true);

    const more = groupFindings([...first, ...all.slice(3)]);
    expect(more).toHaveLength(1);
    expect(more[0].rows).toEqual(all);
    // Rows brought by "Load more" are not ticked, so the group's box is not.
    expect(groupTicked(more[0], ticked)).toBe(false);
  });

  it.each([
    ["size 1 shows as a plain row", [finding("a", "/*", 1)], (ids: number[]) => [`row ${ids[0]}`]],
    [
      "size 2 with one row loaded is still a group",
      [finding("a", "/x/*", 2)],
      (ids: number[]) => ["group a|/x/* 2/1", `row ${ids[0]} in`],
    ],
    [
      "same pattern under another rule, or apart, starts a new group",
      [finding("a", "/*", 1), finding("b", "/*", 1), finding("a", "/*", 1)],
      (ids: number[]) => ids.map((id) => `row ${id}`),
    ],
  ])("%s", (_name, rows, expected) => {
    expect(shape(rows)).toEqual(expected(rows.map((r) => r.id)));
  });

  it("shows an open group's rows after its group row, a closed group as its row alone", () => {
    const rows = [finding("a", "/x/*", 2), finding("a", "/x/*", 2), finding("b", "/*", 1)];
    const groups = groupFindings(rows);
    expect(displayRows(groups, new Set()).map((r) => r.kind)).toEqual(["group", "finding"]);
    expect(displayRows(groups, new Set(["a|/x/*"])).map((r) => r.kind)).toEqual([
      "group",
      "finding",
      "finding",
      "finding",
    ]);
  });
});

describe("boxes", () => {
  const rows = [finding("a", "/x/*", 3), finding("a", "/x/*", 3), finding("b", "/*", 1)];
  const [group] = groupFindings(rows);
  const [x1, x2, plain] = rows.map((r) => r.id);

  it.each([
    ["nothing ticked", [], false, false],
    ["one row of the group", [x1], false, false],
    ["the group's loaded rows", [x1, x2], true, false],
    ["every loaded row", [plain, x1, x2], true, true],
  ])("%s: group %s, header %s", (_name, ids, group_, header) => {
    const ticked = new Set(ids as number[]);
    expect(groupTicked(group, ticked)).toBe(group_);
    expect(headerTicked(rows, ticked)).toBe(header);
  });

  it("the group box ticks its rows when not all are ticked, else unticks them; other ticks stay in order", () => {
    let ticked = toggleOne(plain, new Set());
    ticked = toggleOne(x2, ticked);
    ticked = toggleGroup(group, ticked);
    expect([...ticked]).toEqual([plain, x2, x1]);
    ticked = toggleGroup(group, ticked);
    expect([...ticked]).toEqual([plain]);
  });

  it("the header box ticks every loaded row, and unticks all once all are ticked", () => {
    expect(headerTicked([], new Set())).toBe(false);
    const all = toggleHeader(rows, new Set([x2]));
    expect([...all]).toEqual([x2, x1, plain]);
    expect(toggleHeader(rows, all).size).toBe(0);
    expect(toggleOne(x1, all).has(x1)).toBe(false);
  });
});
