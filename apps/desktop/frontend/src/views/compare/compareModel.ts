// The Compare tab's records and rules that do not depend on the page: the
// answers of the comparison commands, labels, which older crawl is the base,
// the note on stopped crawls, which chip is in force and what pressing one
// does, and the issue head.

import { formatCount, formatDate } from "../../format";
import type { Crawl } from "../../types";

export type ChangeFilter = "all" | "changed" | "added" | "removed";
export type IssueChange = "fixed" | "new";

export interface RuleDelta {
  rule: string;
  name: string;
  severity: string;
  before: number;
  after: number;
  fixed: number;
  new: number;
}

export interface CompareSummary {
  summary: {
    added: number;
    removed: number;
    changed: number;
    unchanged: number;
    /** Pairs of field name and the number of changed URLs it differs on. */
    fields: [string, number][];
  };
  issues: RuleDelta[];
  config_changed: boolean;
}

export type FieldValue = string | number | boolean | null;

export interface PageChange {
  url: string;
  change: string;
  fields: string[];
  before: Record<string, FieldValue>;
  after: Record<string, FieldValue>;
}

export interface IssueDiffRow {
  url: string;
  element: string;
  detail: string | null;
}

/** Rows per request of each list. */
export const PAGE_CHANGES_LIMIT = 200;
export const ISSUE_ROWS_LIMIT = 50;
/** How long the filter waits after the last keystroke. */
export const FILTER_DELAY_MS = 250;

export const compareFieldLabels: Readonly<Record<string, string>> = {
  status: "Status",
  indexability: "Indexability",
  title: "Title",
  meta_description: "Meta description",
  h1: "H1",
  canonical: "Canonical",
  meta_robots: "Meta robots",
  redirect_to: "Redirect",
  content: "Content",
};

/** The fields shown for a URL that was added or removed. */
export const defaultDiffFields = ["status", "indexability", "title"] as const;

export function fieldLabel(name: string): string {
  return Object.hasOwn(compareFieldLabels, name) ? compareFieldLabels[name] : name;
}

export function crawlLabel(crawl: Pick<Crawl, "number" | "started_at">): string {
  return `#${crawl.number} · ${formatDate(crawl.started_at)}`;
}

/** The label in the older-crawl menu and the target's box: a stopped crawl says so. */
export function crawlMenuLabel(crawl: Pick<Crawl, "number" | "started_at" | "outcome">): string {
  const label = crawlLabel(crawl);
  return crawl.outcome === "stopped" ? `${label} · stopped` : label;
}

/**
 * A crawl stopped part-way lacks the URLs it did not reach, so the comparison
 * counts them as added (a stopped base) or removed (a stopped target), and
 * their issues as new or fixed. One sentence saying so, or null when neither
 * crawl was stopped.
 */
export function stoppedNote(
  base: Pick<Crawl, "number" | "outcome">,
  target: Pick<Crawl, "number" | "outcome">,
): string | null {
  const baseStopped = base.outcome === "stopped";
  const targetStopped = target.outcome === "stopped";
  if (baseStopped && targetStopped) {
    return (
      `Crawls #${base.number} and #${target.number} were both stopped before they finished: ` +
      "URLs that one of them did not reach count as added or removed here, and their issues as new or fixed."
    );
  }
  if (baseStopped) {
    return (
      `Crawl #${base.number} was stopped before it finished: ` +
      "URLs it did not reach count as added here, and their issues as new."
    );
  }
  if (targetStopped) {
    return (
      `Crawl #${target.number} was stopped before it finished: ` +
      "URLs it did not reach count as removed here, and their issues as fixed."
    );
  }
  return null;
}

/** The crawls older than the target, in the order given (newest first). */
export function olderCrawls<C extends Pick<Crawl, "id">>(crawls: readonly C[], targetId: number): C[] {
  return crawls.filter((c) => c.id < targetId);
}

/**
 * What the base choice is kept against: the target and the set of crawls.
 * A redraw with the same target and the same crawls (in any order, with other
 * figures changed) gives the same key, so the user's choice holds; another
 * target, or a crawl added or removed, gives another key.
 */
export function baseChoiceKey(crawls: readonly Pick<Crawl, "id">[], targetId: number): string {
  const ids = crawls.map((c) => c.id).sort((a, b) => a - b);
  return `${targetId}|${ids.join(",")}`;
}

export interface BaseChoice {
  key: string;
  base: number | null;
}

/**
 * The base in force: the user's choice while its key still holds, else the
 * newest older crawl that ran to its end, else (every older crawl was
 * stopped) the newest older crawl; null when there is none. A stopped crawl
 * lacks the URLs it did not reach, which would all show as differences.
 */
export function currentBase(
  choice: BaseChoice | null,
  crawls: readonly Pick<Crawl, "id" | "outcome">[],
  targetId: number,
): number | null {
  if (choice && choice.key === baseChoiceKey(crawls, targetId)) return choice.base;
  const older = olderCrawls(crawls, targetId);
  return (older.find((c) => c.outcome !== "stopped") ?? older[0])?.id ?? null;
}

// Chips.

export interface PageFilter {
  change: ChangeFilter;
  field: string | null;
}

export const allDifferences: PageFilter = { change: "all", field: null };

export type ChipId = { kind: "change"; change: ChangeFilter } | { kind: "field"; field: string };

export function chipInForce(chip: ChipId, filter: PageFilter): boolean {
  if (chip.kind === "field") return filter.field === chip.field;
  switch (chip.change) {
    case "all":
    case "changed":
      return filter.change === chip.change && filter.field === null;
    default:
      return filter.change === chip.change;
  }
}

export function pressChip(chip: ChipId, filter: PageFilter): PageFilter {
  if (chip.kind === "change") return { change: chip.change, field: null };
  return { change: "changed", field: filter.field === chip.field ? null : chip.field };
}

// The issue head.

export interface IssueTotals {
  before: number;
  after: number;
  fixed: number;
  new: number;
}

export function issueTotals(issues: readonly RuleDelta[]): IssueTotals {
  const totals = { before: 0, after: 0, fixed: 0, new: 0 };
  for (const r of issues) {
    totals.before += r.before;
    totals.after += r.after;
    totals.fixed += r.fixed;
    totals.new += r.new;
  }
  return totals;
}

/** "12 → 9 issues (3 fewer)", "9 → 12 issues (3 more)", "5 → 5 issues". */
export function issueBalance({ before, after }: Pick<IssueTotals, "before" | "after">): string {
  const head = `${formatCount(before)} → ${formatCount(after)} issues`;
  if (after < before) return `${head} (${formatCount(before - after)} fewer)`;
  if (after > before) return `${head} (${formatCount(after - before)} more)`;
  return head;
}

/** The rules the issue table lists, and how many others stayed the same. */
export function listedRules(issues: readonly RuleDelta[]): { listed: RuleDelta[]; unchanged: number } {
  const listed = issues.filter((r) => r.fixed > 0 || r.new > 0);
  return { listed, unchanged: issues.length - listed.length };
}
