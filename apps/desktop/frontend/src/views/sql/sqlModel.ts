// The SQL console's records and rules that do not depend on the page: the
// example queries, inserting a name at the editor's selection, the status
// line, and how a value is shown.

import { formatCount } from "../../format";

export interface SqlResult {
  columns: string[];
  rows: unknown[][];
  truncated: boolean;
  elapsed_ms: number;
}

export interface SchemaTable {
  name: string;
  /** [column name, type] in declared order. */
  columns: [string, string][];
}

export const exampleQueries: readonly { label: string; sql: string }[] = [
  {
    label: "Issues per rule",
    sql: "SELECT severity, rule, count(*) AS issues, count(DISTINCT url) AS urls\nFROM issues\nGROUP BY ALL\nORDER BY issues DESC",
  },
  {
    label: "Most linked pages",
    sql: "SELECT to_url AS url, count(DISTINCT from_url) AS inlinks\nFROM links\nWHERE kind = 'a' AND to_internal\nGROUP BY 1\nORDER BY inlinks DESC\nLIMIT 50",
  },
  {
    label: "Slowest pages",
    sql: "SELECT url, ttfb_ms, size_bytes\nFROM resources\nWHERE internal AND content_type LIKE 'text/html%'\nORDER BY ttfb_ms DESC\nLIMIT 50",
  },
  {
    label: "Most important pages",
    sql: "SELECT r.url, r.title, round(u.importance * 100) AS importance, r.depth\nFROM resources r JOIN url_importance u USING (url)\nWHERE r.content_type LIKE 'text/html%'\nORDER BY u.importance DESC\nLIMIT 50",
  },
  {
    label: "Anchor texts to a page",
    sql: "SELECT text AS anchor, count(*) AS links\nFROM links\nWHERE kind = 'a' AND to_url LIKE '%/about%'\nGROUP BY 1\nORDER BY links DESC",
  },
  {
    label: "Titles longer than 60",
    sql: "SELECT url, length(title) AS chars, title\nFROM resources\nWHERE internal AND length(title) > 60\nORDER BY chars DESC",
  },
];

/** The text with [start, end) replaced by `name`, and the caret right after it. */
export function insertAtSelection(
  text: string,
  start: number,
  end: number,
  name: string,
): { text: string; caret: number } {
  const from = Math.max(0, Math.min(start, end, text.length));
  const to = Math.min(Math.max(start, end, from), text.length);
  return { text: text.slice(0, from) + name + text.slice(to), caret: from + name.length };
}

/**
 * The run shortcut as the keyboard shows it: "⌘↵" on Apple systems, where
 * the Command key is the Meta key, "Ctrl+↵" elsewhere (both keys run).
 * `platform` is the browser's platform text, e.g. "MacIntel" or "Linux x86_64".
 */
export function runShortcut(platform: string): string {
  return /^(mac|iphone|ipad|ipod)/i.test(platform) ? "⌘↵" : "Ctrl+↵";
}

/** The platform text of the page's browser ("" when it tells none). */
export function browserPlatform(): string {
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined;
  return nav?.userAgentData?.platform || nav?.platform || "";
}

/** "1,000 rows (first 1,000 shown — add LIMIT or export for all) · 12 ms". */
export function statusLine(result: Pick<SqlResult, "rows" | "truncated" | "elapsed_ms">): string {
  const note = result.truncated ? " (first 1,000 shown — add LIMIT or export for all)" : "";
  return `${formatCount(result.rows.length)} rows${note} · ${result.elapsed_ms} ms`;
}

export type CellShown = { kind: "number"; text: string } | { kind: "null" } | { kind: "text"; text: string };

/** Numbers as plain numbers (no grouping), null as such, everything else as its plain text. */
export function cellShown(value: unknown): CellShown {
  if (value === null || value === undefined) return { kind: "null" };
  if (typeof value === "number") return { kind: "number", text: String(value) };
  if (typeof value === "string") return { kind: "text", text: value };
  if (typeof value === "boolean") return { kind: "text", text: value ? "true" : "false" };
  return { kind: "text", text: JSON.stringify(value) };
}
