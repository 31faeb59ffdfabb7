// Grouping, display rows and ticks of the findings list. Pure functions over
// the loaded rows; the tab keeps the state and redraws from what these give.
//
// - A group is a run of consecutive loaded rows with the same rule and path
//   pattern. The application sends a group's rows together, so a group cut by
//   the page boundary joins up again when the next page is appended.
// - Its size and priority come from its first loaded row (`group_size` and
//   `group_priority` count the whole group, loaded or not).
// - Groups of size 2 or more show as a group row followed, while open, by
//   their loaded rows; a group of size 1 (or less) shows its rows plainly.
// - Ticks are a set of finding ids in ticking order (a Set keeps insertion
//   order); boxes act on loaded rows only.

import type { Finding } from "../../types";

export interface FindingGroup {
  /** Rule id, "|" and path pattern. */
  key: string;
  rule: string;
  pathPattern: string;
  size: number;
  priority: number;
  rows: Finding[];
}

export type DisplayRow =
  | { kind: "group"; group: FindingGroup; open: boolean }
  | { kind: "finding"; finding: Finding; inGroup: boolean };

export function groupKey(finding: Pick<Finding, "rule" | "path_pattern">): string {
  return `${finding.rule}|${finding.path_pattern}`;
}

export function groupFindings(rows: readonly Finding[]): FindingGroup[] {
  const groups: FindingGroup[] = [];
  let last: FindingGroup | undefined;
  for (const row of rows) {
    const key = groupKey(row);
    if (last && last.key === key) {
      last.rows.push(row);
      continue;
    }
    last = {
      key,
      rule: row.rule,
      pathPattern: row.path_pattern,
      size: row.group_size,
      priority: row.group_priority,
      rows: [row],
    };
    groups.push(last);
  }
  return groups;
}

export function isFolded(group: FindingGroup): boolean {
  return group.size >= 2;
}

/** The rows the table shows, in order: group rows, open groups' rows, plain rows. */
export function displayRows(groups: readonly FindingGroup[], expanded: ReadonlySet<string>): DisplayRow[] {
  const out: DisplayRow[] = [];
  for (const group of groups) {
    if (!isFolded(group)) {
      for (const finding of group.rows) out.push({ kind: "finding", finding, inGroup: false });
      continue;
    }
    const open = expanded.has(group.key);
    out.push({ kind: "group", group, open });
    if (open) for (const finding of group.rows) out.push({ kind: "finding", finding, inGroup: true });
  }
  return out;
}

/** A group's box: ticked when every loaded row of the group is. */
export function groupTicked(group: FindingGroup, ticked: ReadonlySet<number>): boolean {
  return group.rows.length > 0 && group.rows.every((row) => ticked.has(row.id));
}

/** Ticking a group's box ticks its loaded rows; unticking unticks them. */
export function toggleGroup(group: FindingGroup, ticked: ReadonlySet<number>): Set<number> {
  const next = new Set(ticked);
  if (groupTicked(group, ticked)) for (const row of group.rows) next.delete(row.id);
  else for (const row of group.rows) next.add(row.id);
  return next;
}

/** The header box: ticked when at least one row is loaded and every loaded row is ticked. */
export function headerTicked(rows: readonly Finding[], ticked: ReadonlySet<number>): boolean {
  return rows.length > 0 && rows.every((row) => ticked.has(row.id));
}

/** Changing the header box unticks everything when it was ticked, else ticks every loaded row. */
export function toggleHeader(rows: readonly Finding[], ticked: ReadonlySet<number>): Set<number> {
  if (headerTicked(rows, ticked)) return new Set();
  const next = new Set(ticked);
  for (const row of rows) next.add(row.id);
  return next;
}

export function toggleOne(id: number, ticked: ReadonlySet<number>): Set<number> {
  const next = new Set(ticked);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}
