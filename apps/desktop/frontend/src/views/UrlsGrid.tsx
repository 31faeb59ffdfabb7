// The URLs tab: every URL of the selected crawl in one grid, with the view
// switch (internal, external, all), the type list with its counts, column
// presets, a text filter and sorting by any column.
//
// Only the rows in view (and OVERSCAN on either side) are built, each a fixed
// ROW_HEIGHT high; pages of PAGE_SIZE rows are requested as they come into
// view (windowing.ts, pageLoader.ts). Every query change starts a new
// generation of the page loader and scrolls back to the top.
//
// The type counts and the extractor names are filed under the inputs they
// were asked for, so an answer for an earlier crawl or view never shows, and
// an earlier crawl's extractor names are never sent for the next one.
// Crawled text is shown as text only.

import { memo, type ReactNode, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { commands } from "../bridge";
import { formatCount } from "../format";
import {
  type Column,
  cellContent,
  type GridView,
  headerText,
  kindCounts,
  kindEntries,
  nextSort,
  presetChoice,
  presetNames,
  type Sort,
  viewOptions,
} from "./urls/columns";
import { type PageAnswer, PageLoader } from "./urls/pageLoader";
import { bodyHeight, PAGE_SIZE, pageRange, ROW_HEIGHT, rowAt, rowOffset, rowsInView } from "./urls/windowing";
import "./urls/urls.css";

export interface UrlsGridProps {
  crawlId: number;
  selectedUrl: string | null;
  onSelectUrl: (url: string) => void;
}

export type GridRow = Record<string, unknown>;

const FILTER_DELAY_MS = 250;
const NO_COUNTS: ReadonlyMap<string, number> = new Map();
const NO_NAMES: readonly string[] = [];

interface Keyed<T> {
  key: string;
  value: T;
}

/** An answer filed under the inputs it was asked for; dropped when they changed meanwhile. */
function useKeyedLoad<T>(key: string, load: () => Promise<T>, fallback: T): T | undefined {
  const [state, setState] = useState<Keyed<T> | null>(null);
  useEffect(() => {
    let current = true;
    load().then(
      (value) => current && setState({ key, value }),
      () => current && setState({ key, value: fallback }),
    );
    return () => {
      current = false;
    };
    // `key` stands for every input of `load`.
  }, [key]);
  return state !== null && state.key === key ? state.value : undefined;
}

export function UrlsGrid({ crawlId, selectedUrl, onSelectUrl }: UrlsGridProps) {
  const [view, setView] = useState<GridView>("internal");
  const [kind, setKind] = useState("html");
  const [preset, setPreset] = useState("SEO basics");
  const [typed, setTyped] = useState("");
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<Sort & { clicks: number }>({ key: "url", desc: false, clicks: 0 });
  const [version, redraw] = useReducer((n: number) => n + 1, 0);
  const [scroll, setScroll] = useState({ top: 0, viewport: 0 });

  const counts =
    useKeyedLoad(
      `${crawlId}\0${view}`,
      () => commands.resourceKinds<unknown>(crawlId, view).then(kindCounts),
      new Map<string, number>(),
    ) ?? NO_COUNTS;
  const extractors =
    useKeyedLoad(
      String(crawlId),
      () => commands.crawlExtractors<unknown>(crawlId).then((names) => (Array.isArray(names) ? names.map(String) : [])),
      [] as string[],
    ) ?? NO_NAMES;

  const choice = useMemo(() => presetChoice(preset, extractors), [preset, extractors]);
  const extractKey = choice.extract.join("\0");

  // Filter delay: the typed text takes effect after a quiet spell.
  useEffect(() => {
    if (typed === search) return;
    const timer = setTimeout(() => setSearch(typed), FILTER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed, search]);

  const loaderRef = useRef<PageLoader<GridRow> | null>(null);
  loaderRef.current ??= new PageLoader<GridRow>(() => Promise.resolve({ total: 0, rows: [] }), redraw);
  const loader = loaderRef.current;

  const scroller = useRef<HTMLDivElement | null>(null);
  const header = useRef<HTMLDivElement | null>(null);

  const measure = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const viewport = Math.max(0, el.clientHeight - (header.current?.offsetHeight ?? 0));
    setScroll((s) => (s.top === el.scrollTop && s.viewport === viewport ? s : { top: el.scrollTop, viewport }));
  }, []);

  // Reset: a new query starts a new generation from the top.
  useLayoutEffect(() => {
    const extract = choice.extract;
    loader.reset((page) =>
      commands.resources<PageAnswer<GridRow>>(crawlId, {
        view,
        kind,
        extract,
        search,
        sort: sort.key,
        desc: sort.desc,
        offset: page * PAGE_SIZE,
        limit: PAGE_SIZE,
      }),
    );
    if (scroller.current) scroller.current.scrollTop = 0;
    measure();
    // `extractKey` stands for `choice.extract`; a header click counts even
    // when it leaves the sort as it was.
  }, [loader, measure, crawlId, view, kind, search, sort.key, sort.desc, sort.clicks, extractKey]);

  // The scrolling area's size: measured when it appears and whenever it changes.
  const observer = useRef<ResizeObserver | null>(null);
  const scrollerRef = useCallback(
    (el: HTMLDivElement | null) => {
      observer.current?.disconnect();
      observer.current = null;
      scroller.current = el;
      if (!el) return;
      if (typeof ResizeObserver !== "undefined") {
        observer.current = new ResizeObserver(() => measure());
        observer.current.observe(el);
      }
      measure();
    },
    [measure],
  );
  useEffect(() => () => observer.current?.disconnect(), []);

  const total = loader.total;
  const range = rowsInView(scroll.top, scroll.viewport, total);

  // Loading on demand: the pages under the built rows, whenever they change
  // or a page arrives.
  useEffect(() => {
    const pages = pageRange(range);
    if (pages) loader.ensure(pages[0], pages[1]);
  }, [loader, range.first, range.last, version]);

  const width = choice.columns.reduce((sum, c) => sum + c.width, 0);

  if (loader.error !== null) {
    return (
      <div className="empty urls-error" data-view="urls">
        {loader.error}
      </div>
    );
  }

  const rows: ReactNode[] = [];
  for (let i = range.first; i <= range.last; i++) {
    const row = rowAt(loader.pages, i);
    const url = row === undefined ? undefined : String(row.url ?? "");
    rows.push(
      <GridRowView
        key={i}
        index={i}
        top={rowOffset(i, scroll.top, scroll.viewport, total)}
        row={row}
        columns={choice.columns}
        width={width}
        selected={url !== undefined && url === selectedUrl}
        onSelect={onSelectUrl}
      />,
    );
  }

  return (
    <div className="urls" data-view="urls">
      <div className="urls-toolbar">
        <div className="urls-views" role="group" aria-label="URLs to show">
          {viewOptions.map((v) => (
            <button
              key={v.id}
              type="button"
              className={v.id === view ? "btn urls-view active" : "btn urls-view"}
              aria-pressed={v.id === view}
              onClick={() => setView(v.id)}
            >
              {v.label}
            </button>
          ))}
        </div>
        <select
          className="select"
          aria-label="Resource type"
          value={kind}
          onChange={(e) => setKind(e.target.value)}
        >
          {kindEntries(counts, kind).map((k) => (
            <option key={k.value} value={k.value}>
              {k.label}
            </option>
          ))}
        </select>
        <select
          className="select"
          aria-label="Column preset"
          value={presetNames(extractors).includes(preset) ? preset : presetNames(extractors)[0]}
          onChange={(e) => setPreset(e.target.value)}
        >
          {presetNames(extractors).map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
        <input
          className="input urls-filter"
          type="search"
          placeholder="Filter by URL or title…"
          aria-label="Filter by URL or title"
          spellCheck={false}
          autoComplete="off"
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        <span className="muted urls-count">{formatCount(total)} URLs</span>
      </div>
      <div className="urls-scroll" ref={scrollerRef} tabIndex={0} onScroll={measure}>
        <div className="urls-header" ref={header} style={{ width }}>
          {choice.columns.map((c) => (
            <button
              key={c.key}
              type="button"
              className={c.right ? "urls-head num" : "urls-head"}
              style={{ width: c.width }}
              title={c.label}
              onClick={() => setSort((s) => ({ ...nextSort(s, c.key), clicks: s.clicks + 1 }))}
            >
              {headerText(c, sort)}
            </button>
          ))}
        </div>
        <div className="urls-body" style={{ height: bodyHeight(total), width }}>
          {rows}
        </div>
      </div>
    </div>
  );
}

interface GridRowProps {
  index: number;
  top: number;
  row: GridRow | undefined;
  columns: Column[];
  width: number;
  selected: boolean;
  onSelect: (url: string) => void;
}

const GridRowView = memo(function GridRowView({ index, top, row, columns, width, selected, onSelect }: GridRowProps) {
  const loaded = row !== undefined;
  let className = loaded ? "urls-row" : "urls-row urls-row-pending";
  if (selected) className += " selected";
  return (
    <div
      className={className}
      role="row"
      aria-rowindex={index + 1}
      style={{ top, width, height: ROW_HEIGHT }}
      onClick={loaded ? () => onSelect(String(row.url ?? "")) : undefined}
    >
      {columns.map((c) => {
        const cls = `urls-cell${c.right ? " num" : ""}${c.key === "url" ? " mono" : ""}`;
        if (!loaded) {
          return (
            <div key={c.key} className={cls} style={{ width: c.width }}>
              <span className="urls-placeholder" />
            </div>
          );
        }
        const content = cellContent(c, row[c.key]);
        return (
          <div key={c.key} className={cls} style={{ width: c.width }} title={content.text || undefined}>
            {content.statusClass ? <span className={content.statusClass}>{content.text}</span> : content.text}
          </div>
        );
      })}
    </div>
  );
});
