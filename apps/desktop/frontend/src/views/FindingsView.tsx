// The Findings tab: the project's findings, worked through rule by rule.
// At the left a status filter and the rules with findings in it ("Top
// priorities" for all of them); at the right the findings of the choice in
// pages of 500, highest priority first, with the findings of one rule that
// share a path pattern folded into a group, boxes to tick findings or whole
// groups, and buttons to set their status. A chosen rule also shows its help.
//
// Late answers: every load carries the generation it was started in (rules
// and rows each count their own; the rows' count also covers "Load more").
// An answer or failure of an older generation is dropped, so nothing loaded
// for a previous project, filter, rule or crawl ever replaces the current
// list. One "Load more" runs at a time; a press while it runs does nothing.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { commands, errorText } from "../bridge";
import { formatCount } from "../format";
import type { Finding, FindingFilter, RuleEntry } from "../types";
import { FindingsTable } from "./findings/FindingsTable";
import {
  displayRows,
  type FindingGroup,
  groupFindings,
  headerTicked,
  toggleGroup,
  toggleHeader,
  toggleOne,
} from "./findings/groupFindings";
import { RuleHelp } from "./findings/RuleHelp";
import "./findings/chips.css";
import "./findings/findings.css";

export interface FindingsViewProps {
  projectId: number;
  origin: string | undefined;
  latestCrawlId: number | null;
  selectedUrl: string | null;
  onSelectUrl: (url: string) => void;
}

export const TOP = "__top";
export const PAGE_SIZE = 500;

export const findingFilters: readonly { id: FindingFilter; label: string; tooltip?: string }[] = [
  { id: "open", label: "Open" },
  { id: "fixed", label: "Fixed" },
  { id: "dismissed", label: "Dismissed", tooltip: "Ignored or accepted" },
  { id: "all", label: "All" },
];

interface Inputs {
  projectId: number;
  filter: FindingFilter;
  rule: string;
  latestCrawlId: number | null;
}

const sameInputs = (a: Inputs, b: Inputs) =>
  a.projectId === b.projectId && a.filter === b.filter && a.rule === b.rule && a.latestCrawlId === b.latestCrawlId;

function NewBadge({ n }: { n: number }) {
  return n > 0 ? <span className="badge badge-new">+{formatCount(n)}</span> : null;
}

export function FindingsView({ projectId, origin, latestCrawlId, selectedUrl, onSelectUrl }: FindingsViewProps) {
  const [filter, setFilter] = useState<FindingFilter>("open");
  const [rules, setRules] = useState<RuleEntry[]>([]);
  const [selected, setSelected] = useState<string>(TOP);
  const [rows, setRowsState] = useState<Finding[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [total, setTotal] = useState(0);
  const [ticked, setTicked] = useState<ReadonlySet<number>>(() => new Set());
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [error, setError] = useState<string | null>(null);

  const rulesGen = useRef(0);
  const rowsGen = useRef(0);
  /** The rows generation whose first page is on screen. */
  const shownGen = useRef(-1);
  /** The rows generation a "Load more" is running for, if any. */
  const moreFor = useRef<number | null>(null);
  const rowsRef = useRef<Finding[]>([]);
  const inputsRef = useRef<Inputs>({ projectId, filter, rule: selected, latestCrawlId });
  useLayoutEffect(() => {
    inputsRef.current = { projectId, filter, rule: selected, latestCrawlId };
  });

  const setRows = useCallback((next: Finding[]) => {
    rowsRef.current = next;
    setRowsState(next);
  }, []);

  const fail = useCallback((e: unknown) => setError(errorText(e)), []);

  const loadRules = useCallback(
    async (project: number, which: FindingFilter) => {
      const gen = ++rulesGen.current;
      try {
        const list = await commands.findingRules(project, which);
        if (gen !== rulesGen.current) return;
        setRules(list);
        setSelected((rule) => (rule === TOP || list.some((r) => r.id === rule) ? rule : TOP));
      } catch (e) {
        if (gen === rulesGen.current) fail(e);
      }
    },
    [fail],
  );

  const loadRows = useCallback(
    async (at: Inputs) => {
      const gen = ++rowsGen.current;
      setTicked(new Set());
      try {
        const page = await commands.findings(at.projectId, at.rule === TOP ? null : at.rule, at.filter, 0, PAGE_SIZE);
        if (gen !== rowsGen.current) return;
        shownGen.current = gen;
        setRows(page.rows);
        setTotal(page.total);
        setLoaded(true);
      } catch (e) {
        if (gen === rowsGen.current) fail(e);
      }
    },
    [fail, setRows],
  );

  useEffect(() => {
    void loadRules(projectId, filter);
  }, [projectId, filter, latestCrawlId, loadRules]);

  useEffect(() => {
    setExpanded(new Set());
    void loadRows({ projectId, filter, rule: selected, latestCrawlId });
  }, [projectId, selected, filter, latestCrawlId, loadRows]);

  // Nothing that arrives after the tab has gone is applied.
  useEffect(
    () => () => {
      rulesGen.current++;
      rowsGen.current++;
    },
    [],
  );

  const loadMore = async () => {
    const gen = rowsGen.current;
    // Nothing to add to while the rows on screen are still those of an
    // earlier choice, and one at a time.
    if (shownGen.current !== gen || moreFor.current === gen) return;
    moreFor.current = gen;
    const at = inputsRef.current;
    try {
      const page = await commands.findings(
        at.projectId,
        at.rule === TOP ? null : at.rule,
        at.filter,
        rowsRef.current.length,
        PAGE_SIZE,
      );
      if (gen === rowsGen.current) setRows([...rowsRef.current, ...page.rows]);
    } catch {
      // A failed "Load more" changes nothing.
    } finally {
      if (moreFor.current === gen) moreFor.current = null;
    }
  };

  const changeStatus = async (status: "ignored" | "accepted" | "open") => {
    const ids = [...ticked];
    if (ids.length === 0) return;
    const at = inputsRef.current;
    try {
      await commands.setFindingStatus(at.projectId, ids, status);
    } catch (e) {
      if (sameInputs(at, inputsRef.current)) fail(e);
      return;
    }
    // Reload what is shown now; the open groups stay open.
    const now = inputsRef.current;
    void loadRules(now.projectId, now.filter);
    void loadRows(now);
  };

  const groups = useMemo(() => groupFindings(rows), [rows]);
  const display = useMemo(() => displayRows(groups, expanded), [groups, expanded]);
  const names = useMemo(() => new Map(rules.map((r) => [r.id, r.name])), [rules]);
  const ruleName = useCallback((id: string) => names.get(id) ?? id, [names]);

  const onToggleOne = useCallback((id: number) => setTicked((t) => toggleOne(id, t)), []);
  const onToggleGroup = useCallback((group: FindingGroup) => setTicked((t) => toggleGroup(group, t)), []);
  const onToggleOpen = useCallback(
    (key: string) =>
      setExpanded((open) => {
        const next = new Set(open);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        return next;
      }),
    [],
  );
  const allTicked = useMemo(() => headerTicked(rows, ticked), [rows, ticked]);
  const onToggleAll = () => setTicked((t) => toggleHeader(rowsRef.current, t));

  if (error !== null) return <div className="empty">{error}</div>;

  const rule = selected === TOP ? undefined : rules.find((r) => r.id === selected);
  const topCount = rules.reduce((sum, r) => sum + r.findings, 0);
  const topNew = rules.reduce((sum, r) => sum + r.new, 0);
  const showNew = filter === "open";
  const remaining = total - rows.length;

  return (
    <div className="findings">
      <aside className="findings-rules">
        <div className="filter-switch" role="group" aria-label="Status filter">
          {findingFilters.map((f) => (
            <button
              key={f.id}
              type="button"
              className={f.id === filter ? "filter-btn active" : "filter-btn"}
              aria-pressed={f.id === filter}
              title={f.tooltip}
              onClick={() => setFilter(f.id)}
            >
              {f.label}
            </button>
          ))}
        </div>
        <div className="findings-rule-list">
          <button
            type="button"
            className={selected === TOP ? "rule-entry rule-top active" : "rule-entry rule-top"}
            onClick={() => setSelected(TOP)}
          >
            <span className="rule-top-arrow">↑</span>
            <span className="rule-name">Top priorities</span>
            {showNew && <NewBadge n={topNew} />}
            <span className="rule-count">{formatCount(topCount)}</span>
          </button>
          <div className="findings-heading">By rule</div>
          {rules.length === 0 && <div className="muted small findings-none">No findings here.</div>}
          {rules.map((r) => (
            <button
              key={r.id}
              type="button"
              className={r.id === selected ? "rule-entry active" : "rule-entry"}
              onClick={() => setSelected(r.id)}
            >
              <span className={`sev-dot sev-${r.severity}`} title={r.severity} />
              <span className="rule-name" title={r.name}>
                {r.name}
              </span>
              {showNew && <NewBadge n={r.new} />}
              <span className="rule-count">{formatCount(r.findings)}</span>
            </button>
          ))}
        </div>
      </aside>
      <section className="findings-main">
        {rows.length === 0 ? (
          loaded && (
            <div className="empty muted">{filter === "open" ? "No open findings. 🎉" : "Nothing to show."}</div>
          )
        ) : (
          <>
            <div className="findings-head">
              {selected === TOP ? (
                <h2>Top priorities</h2>
              ) : (
                <h2>
                  {rule && <span className={`sev sev-${rule.severity}`}>{rule.severity}</span>}
                  {rule?.name ?? selected}
                </h2>
              )}
              <span className="muted">{formatCount(total)} findings</span>
            </div>
            {selected !== TOP && <RuleHelp ruleId={selected} />}
            <div className="bulk-bar">
              <span className="muted">
                {ticked.size > 0
                  ? `${formatCount(ticked.size)} selected`
                  : "Select findings or whole groups to change their status"}
              </span>
              {filter !== "dismissed" && (
                <>
                  <button
                    type="button"
                    className="btn"
                    title="Not a problem for this site"
                    disabled={ticked.size === 0}
                    onClick={() => void changeStatus("ignored")}
                  >
                    Ignore
                  </button>
                  <button
                    type="button"
                    className="btn"
                    title="Known problem, accepted for now"
                    disabled={ticked.size === 0}
                    onClick={() => void changeStatus("accepted")}
                  >
                    Accept
                  </button>
                </>
              )}
              {filter !== "open" && (
                <button
                  type="button"
                  className="btn"
                  disabled={ticked.size === 0}
                  onClick={() => void changeStatus("open")}
                >
                  Reopen
                </button>
              )}
            </div>
            <FindingsTable
              rows={display}
              ticked={ticked}
              allTicked={allTicked}
              showRule={selected === TOP}
              ruleName={ruleName}
              origin={origin}
              latestCrawlId={latestCrawlId}
              selectedUrl={selectedUrl}
              onSelectUrl={onSelectUrl}
              onToggleOne={onToggleOne}
              onToggleGroup={onToggleGroup}
              onToggleAll={onToggleAll}
              onToggleOpen={onToggleOpen}
              footer={
                remaining > 0 && (
                  <div className="load-more">
                    <button type="button" className="btn" onClick={() => void loadMore()}>
                      Load more ({formatCount(remaining)} remaining)
                    </button>
                  </div>
                )
              }
            />
          </>
        )}
      </section>
    </div>
  );
}
