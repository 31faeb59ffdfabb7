// What the Overview tab reads of `crawl_overview` and `crawl_issues`, and the
// figures it derives from them: the response-code buckets and the bar's
// segments, the top issues, and the tiles' texts.

import { DASH, formatCount, formatDuration } from "../../format";

export interface OverviewCounts {
  internal: number;
  external: number;
  html: number;
  indexable: number;
  s2xx: number;
  s3xx: number;
  s4xx: number;
  s5xx: number;
  no_response: number;
  blocked: number;
  avg_ttfb_ms: number | null;
}

export interface Severities {
  critical: number;
  warning: number;
  notice: number;
}

export interface Overview {
  meta: Record<string, string | null>;
  counts: OverviewCounts | null;
  severities: Severities | null;
}

export interface IssueEntry {
  id: string;
  name: string;
  severity: string;
  issues: number;
  urls: number;
  implemented: boolean;
}

export type BucketKey = "s2xx" | "s3xx" | "s4xx" | "s5xx" | "no_response" | "blocked";

export const statusBuckets: readonly { key: BucketKey; label: string; cls: string }[] = [
  { key: "s2xx", label: "2xx", cls: "status-2xx" },
  { key: "s3xx", label: "3xx", cls: "status-3xx" },
  { key: "s4xx", label: "4xx", cls: "status-4xx" },
  { key: "s5xx", label: "5xx", cls: "status-5xx" },
  { key: "no_response", label: "No response", cls: "status-5xx" },
  { key: "blocked", label: "Blocked", cls: "status-none" },
];

/** A count as the tab reads it: anything but a finite number is 0. */
function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export interface Segment {
  key: BucketKey;
  label: string;
  cls: string;
  count: number;
  /** Share of the strip, 0 to 1. */
  share: number;
  tooltip: string;
}

/** One segment per bucket with a count other than 0, in table order. */
export function barSegments(counts: Partial<OverviewCounts> | null): Segment[] {
  const values = statusBuckets.map((b) => count(counts?.[b.key]));
  const sum = values.reduce((a, b) => a + b, 0) || 1;
  return statusBuckets.flatMap((b, i) =>
    values[i] === 0
      ? []
      : [{ ...b, count: values[i], share: values[i] / sum, tooltip: `${b.label}: ${formatCount(values[i])}` }],
  );
}

export function legend(counts: Partial<OverviewCounts> | null): { key: BucketKey; label: string; cls: string; count: number }[] {
  return statusBuckets.map((b) => ({ ...b, count: count(counts?.[b.key]) }));
}

/** The first ten rules with issues, in the answer's order. */
export function topIssues(entries: readonly IssueEntry[]): IssueEntry[] {
  return entries.filter((e) => e.issues > 0).slice(0, 10);
}

export function averageResponse(avg: number | null | undefined): string {
  return typeof avg === "number" && Number.isFinite(avg) ? `${Math.round(avg)} ms` : DASH;
}

/** "crawl took …" from the metadata's `elapsed_ms`, when it reads as a finite number. */
export function crawlTook(meta: Record<string, string | null> | null | undefined): string | undefined {
  const text = meta?.elapsed_ms;
  if (typeof text !== "string" || text.trim() === "") return undefined;
  const ms = Number(text);
  return Number.isFinite(ms) ? `crawl took ${formatDuration(ms)}` : undefined;
}
