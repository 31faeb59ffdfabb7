import { describe, expect, it } from "vitest";
import type { CrawlOutcome } from "../../types";
import {
  allDifferences,
  type BaseChoice,
  baseChoiceKey,
  type ChipId,
  chipInForce,
  currentBase,
  issueBalance,
  issueTotals,
  listedRules,
  type PageFilter,
  pressChip,
  type RuleDelta,
} from "./compareModel";

const all: ChipId = { kind: "change", change: "all" };
const changed: ChipId = { kind: "change", change: "changed" };
const added: ChipId = { kind: "change", change: "added" };
const removed: ChipId = { kind: "change", change: "removed" };
const title: ChipId = { kind: "field", field: "title" };
const h1: ChipId = { kind: "field", field: "h1" };
const chips = { all, changed, added, removed, title, h1 };

describe("chips", () => {
  it.each<[PageFilter, string[]]>([
    [allDifferences, ["all"]],
    [{ change: "changed", field: null }, ["changed"]],
    [{ change: "changed", field: "title" }, ["title"]],
    [{ change: "added", field: null }, ["added"]],
    [{ change: "removed", field: null }, ["removed"]],
    // Added and Removed stay in force whatever the field; All and Changed need none.
    [{ change: "added", field: "h1" }, ["added", "h1"]],
    [{ change: "all", field: "title" }, ["title"]],
  ])("in force for %j: %j", (filter, inForce) => {
    const active = Object.entries(chips)
      .filter(([, chip]) => chipInForce(chip, filter))
      .map(([name]) => name);
    expect(active).toEqual(inForce);
  });

  it.each<[string, PageFilter, ChipId[], PageFilter]>([
    ["a field chip filters changed URLs on it", allDifferences, [title], { change: "changed", field: "title" }],
    ["the same field chip twice leaves Changed", allDifferences, [title, title], { change: "changed", field: null }],
    ["another field chip replaces the field", allDifferences, [title, h1], { change: "changed", field: "h1" }],
    ["Added clears the field", { change: "changed", field: "title" }, [added], { change: "added", field: null }],
    ["All differences clears the field", { change: "changed", field: "h1" }, [all], allDifferences],
    ["Removed then Changed", allDifferences, [removed, changed], { change: "changed", field: null }],
  ])("%s", (_, start, presses, end) => {
    expect(presses.reduce((filter, chip) => pressChip(chip, filter), start)).toEqual(end);
  });

  it("the same field chip twice puts Changed in force", () => {
    const filter = pressChip(title, pressChip(title, allDifferences));
    expect(chipInForce(changed, filter)).toBe(true);
    expect(chipInForce(title, filter)).toBe(false);
  });
});

const rule = (name: string, before: number, after: number, fixed: number, added: number): RuleDelta => ({
  rule: name,
  name,
  severity: "warning",
  before,
  after,
  fixed,
  new: added,
});

describe("issue head", () => {
  it.each([
    [[rule("a", 10, 6, 4, 0), rule("b", 2, 3, 0, 1)], "12 → 9 issues (3 fewer)"],
    [[rule("a", 4, 7, 0, 3), rule("b", 5, 5, 1, 1)], "9 → 12 issues (3 more)"],
    [[rule("a", 5, 5, 2, 2)], "5 → 5 issues"],
    [[], "0 → 0 issues"],
    [[rule("a", 2000, 500, 1500, 0)], "2,000 → 500 issues (1,500 fewer)"],
  ])("case %#", (issues, text) => {
    expect(issueBalance(issueTotals(issues))).toBe(text);
  });

  it("sums fixed and new over every rule; lists only rules that moved", () => {
    const issues = [rule("a", 10, 6, 4, 0), rule("same", 3, 3, 0, 0), rule("b", 2, 3, 0, 1)];
    expect(issueTotals(issues)).toEqual({ before: 15, after: 12, fixed: 4, new: 1 });
    const { listed, unchanged } = listedRules(issues);
    expect(listed.map((r) => r.rule)).toEqual(["a", "b"]);
    expect(unchanged).toBe(1);
  });
});

describe("base choice", () => {
  type Listed = { id: number; outcome: CrawlOutcome };
  const done = (id: number): Listed => ({ id, outcome: "completed" });
  const stopped = (id: number): Listed => ({ id, outcome: "stopped" });
  // Newest first, as the frame holds them.
  const crawls = [done(9), done(7), done(4), done(2)];
  const mixed = [done(9), stopped(7), done(4)];
  const chose = (base: number, list = crawls, target = 9): BaseChoice => ({ key: baseChoiceKey(list, target), base });

  it.each<[string, BaseChoice | null, Listed[], number, number | null]>([
    ["opens on the newest older crawl", null, crawls, 9, 7],
    ["an older target takes its own newest older crawl", null, crawls, 7, 4],
    ["the oldest crawl has none", null, crawls, 2, null],
    ["the user's choice holds on a redraw", chose(2), crawls, 9, 2],
    ["and on a redraw with the same crawls as new objects, in another order", chose(2), [...crawls].reverse(), 9, 2],
    ["another target drops the choice", chose(2), crawls, 7, 4],
    ["a crawl added drops the choice", chose(2), [done(11), ...crawls], 9, 7],
    ["a crawl removed drops the choice", chose(2), crawls.filter((c) => c.id !== 4), 9, 7],
    ["a deleted crawl is not offered: the next older one is the base", null, [done(9), done(4)], 9, 4],
    ["a stopped crawl is passed over for the newest one that finished", null, mixed, 9, 4],
    ["a stopped target still takes a finished base", null, [stopped(9), done(7)], 9, 7],
    ["when every older crawl was stopped, the newest of them", null, [done(9), stopped(7), stopped(4)], 9, 7],
    ["the user may still choose a stopped crawl", chose(7, mixed), mixed, 9, 7],
  ])("%s", (_, choice, list, target, base) => {
    expect(currentBase(choice, list, target)).toBe(base);
  });
});
