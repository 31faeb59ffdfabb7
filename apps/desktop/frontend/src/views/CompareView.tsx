// The Compare tab: the crawl selected in the toolbar (the target) against an
// older crawl of the same project (the base): a notice when their settings
// differ, the issue differences per rule, and the page changes, filterable by
// kind of change, by changed field and by URL text, each URL expandable to its
// before and after values.
//
// - The base is the newest older crawl that was not stopped (the newest older
//   one when all were) until the user picks another; that choice holds while
//   the frame redraws, and is dropped when the target or the set of crawls
//   changes (see `currentBase`). Stopped crawls are marked in the menu, and a
//   comparison with one says in a line what its unreached URLs do to the
//   figures (see `stoppedNote`).
// - Filters, expanded rows and the open issue cell are kept together with the
//   comparison (or the query) they belong to, so another base or target finds
//   them at their starting values without a round of stale requests.
// - No answer for an earlier base, target, filter or cell is ever shown for
//   the current one; "Load more" has one request in flight per list.
// - Crawled text (URLs, titles, elements) is only ever shown as text.

import { useEffect, useMemo, useState } from "react";
import { commands, errorText } from "../bridge";
import { formatCount, relativeToOrigin } from "../format";
import type { Crawl, Page } from "../types";
import { CompareIssues } from "./compare/CompareIssues";
import {
  allDifferences,
  type BaseChoice,
  baseChoiceKey,
  type ChipId,
  chipInForce,
  type CompareSummary,
  crawlMenuLabel,
  currentBase,
  defaultDiffFields,
  FILTER_DELAY_MS,
  type FieldValue,
  fieldLabel,
  olderCrawls,
  PAGE_CHANGES_LIMIT,
  type PageChange,
  type PageFilter,
  pressChip,
  stoppedNote,
} from "./compare/compareModel";
import { LoadMore } from "./compare/LoadMore";
import { usePagedList } from "./compare/pagedList";
import "./compare/compare.css";

export interface CompareViewProps {
  crawls: Crawl[];
  targetId: number;
  origin: string | undefined;
}

/** The typed filter text, and the text in force 250 ms after the last keystroke. */
function useFilterText(): [string, string, (text: string) => void] {
  const [typed, setTyped] = useState("");
  const [inForce, setInForce] = useState("");
  useEffect(() => {
    const timer = setTimeout(() => setInForce(typed), FILTER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);
  return [typed, inForce, setTyped];
}

export function CompareView({ crawls, targetId, origin }: CompareViewProps) {
  const [choice, setChoice] = useState<BaseChoice | null>(null);
  const base = currentBase(choice, crawls, targetId);
  const target = crawls.find((c) => c.id === targetId);
  const baseCrawl = crawls.find((c) => c.id === base);
  const older = useMemo(() => olderCrawls(crawls, targetId), [crawls, targetId]);
  const comparable = target !== undefined && baseCrawl !== undefined;
  const pair = comparable ? `${base}|${targetId}` : null;

  const [typed, search, setTyped] = useFilterText();

  // The summary of the current pair, with the pair it answers.
  const [summary, setSummary] = useState<{ pair: string; answer: CompareSummary } | null>(null);
  const [summaryError, setSummaryError] = useState<{ pair: string; text: string } | null>(null);

  useEffect(() => {
    if (!comparable) return;
    const thisPair = `${base}|${targetId}`;
    let current = true;
    setSummary(null);
    setSummaryError(null);
    commands.compareSummary<CompareSummary>(base!, targetId).then(
      (answer) => current && setSummary({ pair: thisPair, answer }),
      (error: unknown) => current && setSummaryError({ pair: thisPair, text: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, [comparable, base, targetId]);

  // Chips: back to "All differences" whenever the pair changes.
  const [filterState, setFilterState] = useState<{ pair: string | null } & PageFilter>({
    pair: null,
    ...allDifferences,
  });
  const filter: PageFilter = filterState.pair === pair ? filterState : allDifferences;
  const press = (chip: ChipId) => setFilterState({ pair, ...pressChip(chip, filter) });

  // Page changes.
  const [pages, pageList] = usePagedList<PageChange>({ keepFirstTotal: true, clearOnReload: false });
  const query = `${pair}|${filter.change}|${filter.field ?? ""}|${search}`;
  useEffect(() => {
    if (!comparable) {
      pageList.reload(null);
      return;
    }
    const { change, field } = filter;
    pageList.reload(
      (offset) =>
        commands.comparePage<Page<PageChange>>(base!, targetId, {
          change,
          field,
          search,
          offset,
          limit: PAGE_CHANGES_LIMIT,
        }),
      `${base}|${targetId}`,
    );
    // `query` stands for the pair, the filters and the search text.
  }, [query, pageList]);

  // Expanded rows belong to the query they were expanded under.
  const [expanded, setExpanded] = useState<{ query: string; urls: ReadonlySet<string> }>({
    query: "",
    urls: new Set(),
  });
  const expandedUrls = expanded.query === query ? expanded.urls : new Set<string>();
  const toggle = (url: string) => {
    const next = new Set(expandedUrls);
    if (!next.delete(url)) next.add(url);
    setExpanded({ query, urls: next });
  };

  const toolbar = (
    <div className="grid-toolbar">
      <span className="muted">Compare</span>
      <select
        className="select"
        aria-label="Older crawl"
        value={base ?? ""}
        onChange={(e) => setChoice({ key: baseChoiceKey(crawls, targetId), base: Number(e.target.value) })}
      >
        {older.map((c) => (
          <option key={c.id} value={c.id}>
            {crawlMenuLabel(c)}
          </option>
        ))}
      </select>
      <span className="muted">→</span>
      {target && <span className="crawl-chip">{crawlMenuLabel(target)}</span>}
      <input
        className="input search"
        type="search"
        placeholder="Filter by URL…"
        value={typed}
        onChange={(e) => setTyped(e.target.value)}
      />
    </div>
  );

  if (!comparable) {
    return (
      <div className="compare">
        <div className="empty muted">Run another crawl to compare it with this one.</div>
      </div>
    );
  }

  const pagesNow = pages.scope === pair;
  const error = summaryError?.pair === pair ? summaryError.text : pagesNow ? pages.error : null;
  const loaded = summary?.pair === pair ? summary.answer : null;

  let body;
  if (error !== null) {
    body = <div className="empty">{error}</div>;
  } else if (!loaded) {
    body = <div className="empty muted">Comparing…</div>;
  } else {
    const counts = loaded.summary;
    const differences = counts.added + counts.removed + counts.changed;
    const changedFields = counts.fields.filter(([, n]) => n > 0);
    const stopped = stoppedNote(baseCrawl!, target!);
    const chip = (id: ChipId, label: string, count: number, extra = "") => {
      const active = chipInForce(id, filter);
      return (
        <button
          key={id.kind === "field" ? `field:${id.field}` : id.change}
          type="button"
          className={`chip${extra}${active ? " active" : ""}`}
          aria-pressed={active}
          onClick={() => press(id)}
        >
          {label} <b>{formatCount(count)}</b>
        </button>
      );
    };
    body = (
      <div className="compare-body">
        {loaded.config_changed && (
          <div className="notice-banner">
            These crawls ran with different crawl settings, so some differences may come from the settings rather than
            the site.
          </div>
        )}
        {stopped !== null && <div className="muted small compare-stopped">{stopped}</div>}
        <CompareIssues base={base!} target={targetId} issues={loaded.issues} search={search} origin={origin} />
        <h2 className="compare-h">Page changes</h2>
        <div className="muted small compare-sub">
          What the crawler saw on each URL: added, removed, or a different status, title, canonical…
        </div>
        <div className="chips">
          {chip({ kind: "change", change: "all" }, "All differences", differences)}
          {chip({ kind: "change", change: "changed" }, "Changed", counts.changed, " chip-changed")}
          {chip({ kind: "change", change: "added" }, "Added", counts.added, " chip-added")}
          {chip({ kind: "change", change: "removed" }, "Removed", counts.removed, " chip-removed")}
          <span className="muted chips-sep">{formatCount(counts.unchanged)} unchanged</span>
        </div>
        {changedFields.length > 0 && (
          <div className="chips">
            <span className="muted">Changed fields:</span>
            {changedFields.map(([field, n]) => chip({ kind: "field", field }, fieldLabel(field), n))}
          </div>
        )}
        <PageChanges
          rows={pagesNow ? pages.rows : []}
          loaded={pagesNow && pages.loaded}
          none={differences === 0}
          expanded={expandedUrls}
          onToggle={toggle}
          baseNumber={baseCrawl!.number}
          targetNumber={target!.number}
          origin={origin}
        />
        {pagesNow && pages.rows.length < pages.total && (
          <LoadMore remaining={pages.total - pages.rows.length} onPress={() => pageList.loadMore()} />
        )}
      </div>
    );
  }

  return (
    <div className="compare">
      {toolbar}
      {body}
    </div>
  );
}

interface PageChangesProps {
  rows: PageChange[];
  loaded: boolean;
  /** The two crawls have no page changes at all. */
  none: boolean;
  expanded: ReadonlySet<string>;
  onToggle: (url: string) => void;
  baseNumber: number;
  targetNumber: number;
  origin: string | undefined;
}

function PageChanges({ rows, loaded, none, expanded, onToggle, baseNumber, targetNumber, origin }: PageChangesProps) {
  if (rows.length === 0) {
    if (!loaded) return null;
    return none ? (
      <div className="compare-none">No page changes between these crawls.</div>
    ) : (
      <div className="muted compare-none">Nothing matches this filter.</div>
    );
  }
  return (
    <div className="table-scroll compare-pages">
      <table className="table table-hover table-fixed">
        <colgroup>
          <col style={{ width: 96 }} />
          <col />
          <col style={{ width: "38%" }} />
        </colgroup>
        <thead>
          <tr>
            <th>Change</th>
            <th>URL</th>
            <th>What changed</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row, index) => {
            const open = expanded.has(row.url);
            return (
              <PageChangeRow
                // Rows are unique by URL; the index only guards against a repeated one.
                key={`${index}:${row.url}`}
                row={row}
                open={open}
                onToggle={() => onToggle(row.url)}
                baseNumber={baseNumber}
                targetNumber={targetNumber}
                origin={origin}
              />
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

interface PageChangeRowProps {
  row: PageChange;
  open: boolean;
  onToggle: () => void;
  baseNumber: number;
  targetNumber: number;
  origin: string | undefined;
}

function PageChangeRow({ row, open, onToggle, baseNumber, targetNumber, origin }: PageChangeRowProps) {
  const fields = row.change === "changed" ? row.fields : defaultDiffFields;
  return (
    <>
      <tr
        className={open ? "selected" : undefined}
        aria-expanded={open}
        tabIndex={0}
        onClick={onToggle}
        onKeyDown={(e) => {
          if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
            e.preventDefault();
            onToggle();
          }
        }}
      >
        <td>
          <span className={`badge change-${row.change}`}>{row.change}</span>
        </td>
        <td title={row.url}>
          <div className="compare-url">
            <span className="caret" aria-hidden="true">
              {open ? "▾" : "▸"}
            </span>
            <span className="mono ellipsis">{relativeToOrigin(row.url, origin)}</span>
          </div>
        </td>
        <td className="compare-fields">
          {row.fields.map((field) => (
            <span key={field} className="badge">
              {fieldLabel(field)}
            </span>
          ))}
        </td>
      </tr>
      {open && (
        <tr className="diff-row">
          <td />
          <td colSpan={2}>
            <table className="diff-table">
              <thead>
                <tr>
                  <th />
                  <th>Before (#{baseNumber})</th>
                  <th>After (#{targetNumber})</th>
                </tr>
              </thead>
              <tbody>
                {fields.map((field) => (
                  <tr key={field}>
                    <td className="diff-field">{fieldLabel(field)}</td>
                    <td className="before">
                      <FieldShown value={row.before[field]} absent={row.change === "added"} />
                    </td>
                    <td className="after">
                      <FieldShown value={row.after[field]} absent={row.change === "removed"} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </td>
        </tr>
      )}
    </>
  );
}

/** One side of a field: "not crawled" where the URL was not in that crawl, "—" for nothing. */
export function FieldShown({ value, absent }: { value: FieldValue | undefined; absent: boolean }) {
  if (absent) return <span className="muted">not crawled</span>;
  if (value === null || value === undefined || value === "") return <span className="muted">—</span>;
  return <>{String(value)}</>;
}
