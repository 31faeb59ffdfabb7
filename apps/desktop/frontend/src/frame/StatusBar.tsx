// The status bar: the live crawl's counters, else the selected crawl's
// summary, else "Ready"; and the last error, which a click dismisses.

import { formatCount, formatDuration, formatRate } from "../format";
import type { LiveEntry } from "../liveEntries";
import type { Crawl } from "../types";

export interface StatusBarProps {
  live: LiveEntry | undefined;
  crawl: Crawl | undefined;
  error: string | null;
  onDismissError: () => void;
}

export function StatusBar({ live, crawl, error, onDismissError }: StatusBarProps) {
  return (
    <footer className="statusbar">
      {live ? <LiveStatus entry={live} /> : crawl ? <CrawlStatus crawl={crawl} /> : <span className="muted">Ready</span>}
      {error !== null && (
        <button type="button" className="error" title="Dismiss" onClick={onDismissError}>
          {error} ✕
        </button>
      )}
    </footer>
  );
}

function LiveStatus({ entry }: { entry: LiveEntry }) {
  const p = entry.progress;
  return (
    <span className="status-line">
      <span className="live">● Crawling</span>{" "}
      {!p ? (
        <span>Starting…</span>
      ) : (
        <span>
          {`${formatCount(p.crawled)} crawled · ${formatCount(p.pending)} pending · `}
          {`${formatCount(p.internal_discovered)} internal · ${formatCount(p.errors)} errors · `}
          {p.retries > 0 && (
            <span className="warn-note" title="The server asked us to slow down (429/503)">
              {`${formatCount(p.retries)} retries (slowing down) · `}
            </span>
          )}
          {p.traps_skipped > 0 && (
            <span title="URLs skipped as crawl traps">{`${formatCount(p.traps_skipped)} trap URLs skipped · `}</span>
          )}
          {`${formatDuration(p.elapsed_ms)} · ${formatRate(p.crawled, p.elapsed_ms)}/s`}
        </span>
      )}
    </span>
  );
}

function CrawlStatus({ crawl }: { crawl: Crawl }) {
  return (
    <span className="muted">
      {`Crawl #${crawl.number} · ${crawl.outcome} · ${formatCount(crawl.crawled)} URLs · ${formatCount(crawl.errors)} errors`}
      {crawl.finished_at !== null && ` · ${formatDuration(crawl.finished_at - crawl.started_at)}`}
    </span>
  );
}
