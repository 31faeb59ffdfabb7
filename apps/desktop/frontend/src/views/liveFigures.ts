// The figures the live view derives from one progress report and one fetch.

import { DASH } from "../format";
import type { RecentFetch } from "../types";

/** How far the crawl is, in per cent of what it knows of: 0 to 100. */
export function progressShare(crawled: number, pending: number): number {
  const total = crawled + pending;
  return total > 0 ? Math.min(100, (crawled / total) * 100) : 0;
}

/** The short type shown for a fetch; the comparisons are exact (case matters). */
export function contentTypeLabel(row: Pick<RecentFetch, "content_type">): string {
  const type = (row.content_type ?? "").split(";")[0].trim();
  if (type === "text/html" || type === "application/xhtml+xml") return "HTML";
  if (type === "text/css") return "CSS";
  if (type.includes("javascript")) return "JS";
  if (type.startsWith("image/")) return "Image";
  if (type === "application/pdf") return "PDF";
  if (type.includes("xml")) return "XML";
  if (type === "") return DASH;
  const slash = type.indexOf("/");
  if (slash < 0) return type;
  return type.slice(slash + 1).split("/")[0].toUpperCase();
}

/** Rows drawn beyond each edge of the live table's view. */
export const LIVE_OVERSCAN = 10;

/**
 * Which of `count` rows the live table draws: from `first` up to (not
 * including) `end`, the rows in view and LIVE_OVERSCAN beyond each edge.
 * `top` is the index of the row at the top of the view, `span` how many rows
 * the view holds.
 */
export function rowWindow(top: number, span: number, count: number): { first: number; end: number } {
  const end = Math.min(count, Math.max(0, top) + span + LIVE_OVERSCAN);
  const first = Math.min(Math.max(0, top - LIVE_OVERSCAN), end);
  return { first, end };
}
