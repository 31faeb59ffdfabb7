// The running crawl of the selected project: counts, progress bar, responses
// by status class, retries, and the latest fetches newest first. Fed by the
// frame from the project's live entry, drawn on the frame's live beat; calls
// nothing and keeps no state but the beat in which it first saw each row
// (rows new in the current beat are highlighted) and where its table is
// scrolled. Nothing here moves between beats: every change waits for the
// beat's one frame.
//
// The table has a row for each of the (up to 500) fetches, but builds only
// the rows in view and a few beyond (rowWindow); spacer rows stand in for the
// others, so it scrolls as the whole table would. All rows have one height (a
// line each). A row's cells are drawn once; after that only its place and
// its highlight change.
// Crawled text (URLs, titles, types) is only ever shown as text.

import { memo, type ReactNode, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { DASH, formatBytes, formatCount, formatDuration, formatRate, relativeToOrigin, statusClass } from "../format";
import { LIVE_ROWS } from "../liveEntries";
import type { CrawlProgress, RecentFetch } from "../types";
import { contentTypeLabel, progressShare, rowWindow } from "./liveFigures";

export interface LiveViewProps {
  progress: CrawlProgress | null;
  rows: RecentFetch[];
  maxUrls: number | null;
  origin: string | undefined;
  /** The frame's live beat: counts up once per LIVE_BEAT_MS while a crawl is live. */
  beat: number;
}

const BREAKDOWN = [
  { label: "2xx", cls: "status-2xx", key: "s2xx", tip: "OK" },
  { label: "3xx", cls: "status-3xx", key: "s3xx", tip: "Redirects" },
  { label: "4xx", cls: "status-4xx", key: "s4xx", tip: "Client errors" },
  { label: "5xx", cls: "status-5xx", key: "s5xx", tip: "Server errors" },
  { label: "Failed", cls: "status-none", key: "failed", tip: "No response, or blocked by robots.txt" },
] as const;

/** A table row's height before one is measured, in pixels. */
const ROW_HEIGHT = 25;
/** What the table's view holds before it is measured (none in tests), in rows. */
const VIEW_ROWS = 40;

/**
 * Where the live table is scrolled: the row at the top of its view, how many
 * rows the view holds and the height of a row, measured on scrolling, on
 * resizing and once rows are there. Changes only when a row crosses an edge
 * of the view.
 */
function useTableView(shown: boolean, rowCount: number) {
  // Measured again when the table appears and when it first has two rows.
  const stage = shown ? 1 + Math.min(rowCount, 2) : 0;
  const visible = stage > 0;
  const wrap = useRef<HTMLDivElement>(null);
  const rowHeight = useRef(ROW_HEIGHT);
  const [view, setView] = useState({ top: 0, span: VIEW_ROWS, rowHeight: ROW_HEIGHT });
  const measure = useCallback(() => {
    const el = wrap.current;
    if (!el) return;
    // From one built row to the next: the borders between rows included.
    const built = el.querySelectorAll<HTMLElement>("tbody tr[aria-rowindex]");
    if (built.length >= 2) {
      const last = built[built.length - 1].getBoundingClientRect().top;
      const measured = (last - built[0].getBoundingClientRect().top) / (built.length - 1);
      if (measured > 0) rowHeight.current = measured;
    }
    const height = rowHeight.current;
    const top = Math.floor(el.scrollTop / height);
    const span = el.clientHeight > 0 ? Math.ceil(el.clientHeight / height) + 1 : VIEW_ROWS;
    setView((v) => (v.top === top && v.span === span && v.rowHeight === height ? v : { top, span, rowHeight: height }));
  }, []);
  useLayoutEffect(() => {
    if (visible) measure();
  }, [visible, stage, measure]);
  useEffect(() => {
    const el = wrap.current;
    if (!visible || !el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(el);
    return () => observer.disconnect();
  }, [visible, measure]);
  return { wrap, view, onScroll: measure };
}

export function LiveView({ progress, rows, maxUrls, origin, beat }: LiveViewProps) {
  const newest = useMemo(() => rows.slice().reverse(), [rows]);
  const seen = useRef(new WeakMap<RecentFetch, number>());
  const table = useTableView(progress !== null, rows.length);

  if (!progress) {
    return (
      <div className="empty">
        <div className="live-spinner" aria-hidden="true" />
        <div>Starting the crawl…</div>
        <div className="muted small">Fetching robots.txt and sitemaps.</div>
      </div>
    );
  }

  const share = progressShare(progress.crawled, progress.pending);
  const { first, end } = rowWindow(table.view.top, table.view.span, newest.length);
  // Every row is seen (and keyed) whether it is built or not, so one that
  // scrolls into view later is not taken for new.
  const keys = new Map<string, number>();
  const built: ReactNode[] = [];
  newest.forEach((row, i) => {
    let firstSeen = seen.current.get(row);
    if (firstSeen === undefined) {
      firstSeen = beat;
      seen.current.set(row, beat);
    }
    // Rows are known by their URL; a URL fetched twice keeps both.
    const repeat = keys.get(row.url) ?? 0;
    keys.set(row.url, repeat + 1);
    if (i < first || i >= end) return;
    built.push(
      <tr
        key={repeat === 0 ? row.url : `${row.url}#${repeat}`}
        className={firstSeen === beat ? "live-new" : undefined}
        aria-rowindex={i + 2}
      >
        <LiveCells row={row} origin={origin} />
      </tr>,
    );
  });

  return (
    <div className="live">
      <div className="live-head">
        <div className="live-numbers">
          <span className="live-big">{formatCount(progress.crawled)}</span>
          <span className="muted">
            {"crawled · "}
            {formatCount(progress.pending)}
            {" waiting · "}
            {formatRate(progress.crawled, progress.elapsed_ms)}
            {"/s · "}
            {formatDuration(progress.elapsed_ms)}
            {maxUrls !== null && ` · limit ${formatCount(maxUrls)} URLs`}
          </span>
        </div>
        <div
          className="live-bar"
          role="progressbar"
          aria-label="Crawl progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={Math.round(share)}
        >
          <div className="live-bar-fill" style={{ width: `${share}%` }} />
        </div>
        <div className="muted small">
          The crawler keeps finding new links, so the bar can move back. It's done when nothing is waiting.
        </div>
        <div className="live-breakdown">
          {BREAKDOWN.map((b) => (
            <div className="live-stat" key={b.key} title={b.tip}>
              <span className={`status ${b.cls}`}>{b.label}</span>
              <span className="live-stat-n">{formatCount(progress.statuses[b.key])}</span>
            </div>
          ))}
          {progress.retries > 0 && (
            <div className="live-stat" title="The server asked us to slow down (429/503); those URLs are retried">
              <span className="warn-note">Retries</span>
              <span className="live-stat-n">{formatCount(progress.retries)}</span>
            </div>
          )}
        </div>
      </div>
      <div className="live-table-wrap" ref={table.wrap} onScroll={table.onScroll}>
        <table className="table table-fixed live-table" aria-rowcount={newest.length + 1}>
          <colgroup>
            <col style={{ width: 64 }} />
            <col />
            <col style={{ width: 70 }} />
            <col style={{ width: "30%" }} />
            <col style={{ width: 80 }} />
            <col style={{ width: 80 }} />
          </colgroup>
          <thead>
            <tr aria-rowindex={1}>
              <th>Status</th>
              <th>URL</th>
              <th>Type</th>
              <th>Title</th>
              <th className="num">Response</th>
              <th className="num">Size</th>
            </tr>
          </thead>
          <tbody>
            {first > 0 && <Spacer height={first * table.view.rowHeight} />}
            {built}
            {end < newest.length && <Spacer height={(newest.length - end) * table.view.rowHeight} />}
          </tbody>
        </table>
      </div>
      {rows.length >= LIVE_ROWS && (
        <div className="muted small live-note">
          Showing the latest {formatCount(LIVE_ROWS)} URLs. All of them are in the URLs tab when the crawl finishes.
        </div>
      )}
    </div>
  );
}

/** Stands in for rows that are not built. */
function Spacer({ height }: { height: number }) {
  return (
    <tr className="live-spacer" aria-hidden="true">
      <td colSpan={6} style={{ height }} />
    </tr>
  );
}

/** The cells of one fetch: drawn once, however the row moves or its highlight changes. */
const LiveCells = memo(function LiveCells({ row, origin }: { row: RecentFetch; origin: string | undefined }) {
  return (
    <>
      <td className={`status ${statusClass(row.status)}`}>
        {row.status ?? (row.outcome === "blocked_by_robots" ? "robots" : DASH)}
      </td>
      <td className="ellipsis" title={row.url}>
        {row.internal ? relativeToOrigin(row.url, origin) : row.url}
      </td>
      <td className="muted">{contentTypeLabel(row)}</td>
      <td className="ellipsis" title={row.title ?? undefined}>
        {row.title ?? ""}
      </td>
      <td className="num muted">{row.ttfb_ms === null ? DASH : `${formatCount(row.ttfb_ms)} ms`}</td>
      <td className="num muted">{formatBytes(row.size_bytes)}</td>
    </>
  );
});
