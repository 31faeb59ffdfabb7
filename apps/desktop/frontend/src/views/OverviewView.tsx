// The Overview tab of the selected crawl: what changed in the project's
// findings since the previous crawl (from the crawl record), the headline
// counts, the response codes of the internal URLs, and the ten rules with
// the most pressing issues, with a way into the Findings tab.
//
// Both answers are asked for together whenever the crawl changes; each load
// carries a generation, and answers or failures of an older one are dropped,
// so figures of a crawl left behind never replace the current crawl's. An
// error, once shown, stays until the tab is mounted again.

import { type CSSProperties, useEffect, useRef, useState } from "react";
import { commands, errorText } from "../bridge";
import { formatCount } from "../format";
import type { Crawl } from "../types";
import "./findings/chips.css";
import {
  averageResponse,
  barSegments,
  crawlTook,
  type IssueEntry,
  legend,
  type Overview,
  topIssues,
} from "./overview/overviewModel";
import "./overview/overview.css";

export interface OverviewViewProps {
  crawl: Crawl;
  isBaseline: boolean;
  onOpenFindings: () => void;
}

interface TileProps {
  label: string;
  value: string;
  sub?: string;
  tone?: "critical" | "warning" | "notice";
}

export function Tile({ label, value, sub, tone }: TileProps) {
  return (
    <div className={tone ? `tile tile-${tone}` : "tile"}>
      <div className="tile-label">{label}</div>
      <div className="tile-value">{value}</div>
      {sub !== undefined && <div className="tile-sub">{sub}</div>}
    </div>
  );
}

export function OverviewView({ crawl, isBaseline, onOpenFindings }: OverviewViewProps) {
  const [overview, setOverview] = useState<Overview | null>(null);
  const [top, setTop] = useState<IssueEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);

  useEffect(() => {
    const gen = ++generation.current;
    setOverview(null);
    Promise.all([commands.overview<Overview>(crawl.id), commands.issues<IssueEntry[]>(crawl.id)]).then(
      ([answer, issues]) => {
        if (gen !== generation.current) return;
        setOverview(answer);
        setTop(topIssues(issues));
      },
      (e) => {
        if (gen === generation.current) setError(errorText(e));
      },
    );
  }, [crawl.id]);

  useEffect(
    () => () => {
      generation.current++;
    },
    [],
  );

  if (error !== null) return <div className="empty">{error}</div>;
  if (overview === null) return <div className="overview muted">Loading…</div>;

  const counts = overview.counts;
  const severities = overview.severities;
  const segments = barSegments(counts);
  const summary = crawl.summary;

  return (
    <div className="overview">
      {summary && (
        <div className="change-line">
          {isBaseline ? (
            <>
              <span className="change-chip">Baseline</span>
              <span>{`First crawl of this project — ${formatCount(summary.findings_new)} findings recorded.`}</span>
            </>
          ) : (
            <>
              <span className="change-chip change-new">{`+${formatCount(summary.findings_new)} new`}</span>
              <span className="change-chip change-fixed">{`${formatCount(summary.findings_fixed)} fixed`}</span>
              <span className="change-chip change-regressed">
                {`${formatCount(summary.findings_regressed)} regressed`}
              </span>
              <span className="muted">since the previous crawl</span>
              {summary.url_limit_reached && (
                <span className="warn-note" title="Findings on URLs that weren't crawled keep their status">
                  URL limit reached — not every page was checked
                </span>
              )}
              {crawl.outcome === "stopped" && <span className="warn-note">Crawl was stopped early</span>}
            </>
          )}
        </div>
      )}
      <div className="tiles">
        <Tile label="Internal URLs" value={formatCount(counts?.internal)} />
        <Tile
          label="Indexable"
          value={formatCount(counts?.indexable)}
          sub={`of ${formatCount(counts?.html)} HTML pages`}
        />
        <Tile label="External URLs" value={formatCount(counts?.external)} />
        <Tile label="Avg. response" value={averageResponse(counts?.avg_ttfb_ms)} sub={crawlTook(overview.meta)} />
      </div>
      <div className="tiles">
        <Tile label="Critical" value={formatCount(severities?.critical)} tone="critical" />
        <Tile label="Warnings" value={formatCount(severities?.warning)} tone="warning" />
        <Tile label="Notices" value={formatCount(severities?.notice)} tone="notice" />
      </div>
      <div className="card">
        <div className="card-head">
          <h3>Response codes (internal)</h3>
        </div>
        <div className="status-bar" role="img" aria-label="Response code distribution">
          {segments.map((s) => (
            <div
              key={s.key}
              className={`seg ${s.cls}`}
              title={s.tooltip}
              style={{ "--share": s.share } as CSSProperties}
            />
          ))}
        </div>
        <div className="status-legend">
          {legend(counts).map((b) => (
            <span key={b.key} className="legend-item">
              <span className={`swatch ${b.cls}`} />
              {b.label} <b>{formatCount(b.count)}</b>
            </span>
          ))}
        </div>
      </div>
      <div className="card">
        <div className="card-head">
          <h3>Top issues in this crawl</h3>
          <button type="button" className="btn btn-ghost" onClick={onOpenFindings}>
            All findings →
          </button>
        </div>
        {top.length === 0 ? (
          <div className="muted">No issues found. 🎉</div>
        ) : (
          <table className="table top-issues">
            <tbody>
              {top.map((issue) => (
                <tr key={issue.id}>
                  <td className="top-issue-sev">
                    <span className={`sev sev-${issue.severity}`}>{issue.severity.toUpperCase()}</span>
                  </td>
                  <td>{issue.name}</td>
                  <td className="num">{`${formatCount(issue.urls)} URLs`}</td>
                  <td className="num muted">{`${formatCount(issue.issues)} issues`}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
