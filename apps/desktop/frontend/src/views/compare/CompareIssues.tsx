// The issue section of the Compare tab: the totals, then one row per rule
// whose issues were fixed or are new, each count a button that opens the list
// of those issues' URLs under the rule (one cell open at a time). The open
// cell closes when the base or the target changes; its rows reload from the
// start whenever the cell or the URL filter in force changes.

import { Fragment, useEffect, useState } from "react";
import { commands } from "../../bridge";
import { formatCount, relativeToOrigin } from "../../format";
import type { Page } from "../../types";
import {
  ISSUE_ROWS_LIMIT,
  type IssueChange,
  type IssueDiffRow,
  issueBalance,
  issueTotals,
  listedRules,
  type RuleDelta,
} from "./compareModel";
import { LoadMore } from "./LoadMore";
import { usePagedList } from "./pagedList";

export interface CompareIssuesProps {
  base: number;
  target: number;
  issues: RuleDelta[];
  /** The URL filter in force. */
  search: string;
  origin: string | undefined;
}

interface OpenCell {
  pair: string;
  rule: string;
  change: IssueChange;
}

export function CompareIssues({ base, target, issues, search, origin }: CompareIssuesProps) {
  const pair = `${base}|${target}`;
  const [openState, setOpenState] = useState<OpenCell | null>(null);
  const open = openState?.pair === pair ? openState : null;
  const [cell, cellList] = usePagedList<IssueDiffRow>({ keepFirstTotal: false, clearOnReload: true });

  const openRule = open?.rule ?? null;
  const openChange = open?.change ?? null;
  useEffect(() => {
    if (openRule === null || openChange === null) {
      cellList.reload(null);
      return;
    }
    cellList.reload((offset) =>
      commands.compareIssueRows<Page<IssueDiffRow>>(base, target, {
        rule: openRule,
        change: openChange,
        search,
        offset,
        limit: ISSUE_ROWS_LIMIT,
      }),
    );
  }, [base, target, openRule, openChange, search, cellList]);

  const press = (rule: string, change: IssueChange) =>
    setOpenState(open?.rule === rule && open.change === change ? null : { pair, rule, change });

  const totals = issueTotals(issues);
  const { listed, unchanged } = listedRules(issues);

  const countCell = (rule: RuleDelta, change: IssueChange) => {
    const n = change === "fixed" ? rule.fixed : rule.new;
    if (n <= 0) return <span className="muted">–</span>;
    const active = open?.rule === rule.rule && open.change === change;
    return (
      <button
        type="button"
        className={`count-btn issue-${change}${active ? " active" : ""}`}
        aria-expanded={active}
        onClick={() => press(rule.rule, change)}
      >
        {change === "fixed" ? "✓ " : "+ "}
        {formatCount(n)}
      </button>
    );
  };

  return (
    <section className="compare-section">
      <div className="compare-issues-head">
        <h2>Issues</h2>
        <span className="issue-delta issue-fixed">✓ {formatCount(totals.fixed)} fixed</span>
        <span className={`issue-delta ${totals.new > 0 ? "issue-new" : "muted"}`}>+ {formatCount(totals.new)} new</span>
        <span className="muted">{issueBalance(totals)}</span>
      </div>
      {listed.length === 0 ? (
        <div className="muted">No issues were fixed or added between these crawls.</div>
      ) : (
        <div className="table-scroll compare-issues">
          <table className="table table-fixed">
            <colgroup>
              <col />
              <col style={{ width: 80 }} />
              <col style={{ width: 80 }} />
              <col style={{ width: 96 }} />
              <col style={{ width: 96 }} />
            </colgroup>
            <thead>
              <tr>
                <th>Check</th>
                <th className="num">Before</th>
                <th className="num">After</th>
                <th className="num">Fixed</th>
                <th className="num">New</th>
              </tr>
            </thead>
            <tbody>
              {listed.map((rule) => (
                <Fragment key={rule.rule}>
                  <tr>
                    <td title={rule.name}>
                      <div className="issue-name">
                        <span className={`sev-dot sev-${rule.severity}`} aria-hidden="true" />
                        <span className="ellipsis">{rule.name}</span>
                      </div>
                    </td>
                    <td className="num muted">{formatCount(rule.before)}</td>
                    <td className="num">{formatCount(rule.after)}</td>
                    <td className="num">{countCell(rule, "fixed")}</td>
                    <td className="num">{countCell(rule, "new")}</td>
                  </tr>
                  {open?.rule === rule.rule && (
                    <tr className="diff-row">
                      <td colSpan={5}>
                        <IssueCell
                          change={open.change}
                          rows={cell.rows}
                          total={cell.total}
                          loaded={cell.loaded}
                          error={cell.error}
                          origin={origin}
                          onMore={() => cellList.loadMore()}
                        />
                      </td>
                    </tr>
                  )}
                </Fragment>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {listed.length > 0 && unchanged > 0 && (
        <div className="muted small">
          {formatCount(unchanged)} other checks found exactly the same issues in both crawls.
        </div>
      )}
    </section>
  );
}

interface IssueCellProps {
  change: IssueChange;
  rows: IssueDiffRow[];
  total: number;
  loaded: boolean;
  error: string | null;
  origin: string | undefined;
  onMore: () => void;
}

function IssueCell({ change, rows, total, loaded, error, origin, onMore }: IssueCellProps) {
  if (error !== null) return <div className="form-error">{error}</div>;
  if (!loaded) return <div className="muted small">Loading…</div>;
  if (rows.length === 0) return <div>Nothing matches the URL filter.</div>;
  return (
    <>
      <div className="muted small issue-rows-note">
        {change === "fixed" ? "Reported in the older crawl, gone in the newer one:" : "New in the newer crawl:"}
      </div>
      <ul className="issue-rows">
        {rows.map((row, index) => (
          <li key={index}>
            <span className="mono" title={row.url}>
              {relativeToOrigin(row.url, origin)}
            </span>
            {row.element !== "" && (
              <span className="muted mono" title={row.element}>
                {" → "}
                {relativeToOrigin(row.element, origin)}
              </span>
            )}
            {row.detail !== null && row.detail !== "" && <span className="muted"> {row.detail}</span>}
          </li>
        ))}
      </ul>
      {rows.length < total && <LoadMore remaining={total - rows.length} onPress={onMore} />}
    </>
  );
}
