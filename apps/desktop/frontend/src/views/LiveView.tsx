// The running crawl of the selected project: counts, progress bar, responses
// by status class, retries, and the latest fetches newest first. Fed by the
// frame from the project's live entry; calls nothing and keeps no state but
// which rows it has already shown (to highlight new ones briefly).
// Crawled text (URLs, titles, types) is only ever shown as text.

import { memo, useMemo, useRef } from "react";
import { DASH, formatBytes, formatCount, formatDuration, formatRate, relativeToOrigin, statusClass } from "../format";
import { LIVE_ROWS } from "../liveEntries";
import type { CrawlProgress, RecentFetch } from "../types";
import { contentTypeLabel, progressShare } from "./liveFigures";

export interface LiveViewProps {
  progress: CrawlProgress | null;
  rows: RecentFetch[];
  maxUrls: number | null;
  origin: string | undefined;
}

const BREAKDOWN = [
  { label: "2xx", cls: "status-2xx", key: "s2xx", tip: "OK" },
  { label: "3xx", cls: "status-3xx", key: "s3xx", tip: "Redirects" },
  { label: "4xx", cls: "status-4xx", key: "s4xx", tip: "Client errors" },
  { label: "5xx", cls: "status-5xx", key: "s5xx", tip: "Server errors" },
  { label: "Failed", cls: "status-none", key: "failed", tip: "No response, or blocked by robots.txt" },
] as const;

/** How long a newly arrived row stays highlighted. */
const NEW_ROW_MS = 1200;

export function LiveView({ progress, rows, maxUrls, origin }: LiveViewProps) {
  const newest = useMemo(() => rows.slice().reverse(), [rows]);
  const seen = useRef(new WeakMap<RecentFetch, number>());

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
  const now = Date.now();
  const keys = new Map<string, number>();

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
      <div className="live-table-wrap">
        <table className="table table-fixed live-table">
          <colgroup>
            <col style={{ width: 64 }} />
            <col />
            <col style={{ width: 70 }} />
            <col style={{ width: "30%" }} />
            <col style={{ width: 80 }} />
            <col style={{ width: 80 }} />
          </colgroup>
          <thead>
            <tr>
              <th>Status</th>
              <th>URL</th>
              <th>Type</th>
              <th>Title</th>
              <th className="num">Response</th>
              <th className="num">Size</th>
            </tr>
          </thead>
          <tbody>
            {newest.map((row) => {
              let firstSeen = seen.current.get(row);
              if (firstSeen === undefined) {
                firstSeen = now;
                seen.current.set(row, now);
              }
              // Rows are known by their URL; a URL fetched twice keeps both.
              const repeat = keys.get(row.url) ?? 0;
              keys.set(row.url, repeat + 1);
              return (
                <LiveRow
                  key={repeat === 0 ? row.url : `${row.url}#${repeat}`}
                  row={row}
                  origin={origin}
                  isNew={now - firstSeen < NEW_ROW_MS}
                />
              );
            })}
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

/** One fetch; drawn again only when it is new or stops being new. */
const LiveRow = memo(function LiveRow({
  row,
  origin,
  isNew,
}: {
  row: RecentFetch;
  origin: string | undefined;
  isNew: boolean;
}) {
  return (
    <tr className={isNew ? "live-new" : undefined}>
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
    </tr>
  );
});
