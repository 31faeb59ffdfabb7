// The frame's record of live crawls: one `LiveEntry` per project with a
// running crawl, kept from the crawl events, the answers of start and resume,
// and the crawl lists the frame loads.
//
// Answers and events travel apart, so they can come in any order:
// - a start or resume answer keeps an entry that progress of the same crawl
//   already made, and makes none for a crawl whose `crawl-finished` came first;
// - a crawl list that shows a crawl as running gives the project an entry when
//   it has none (a crawl in its closing analysis sends no progress), unless
//   that crawl's `crawl-finished` came already;
// - `crawl-finished` removes the project's entry when it is for that crawl.
// A crawl counts as finished from its `crawl-finished` until it runs again: a
// progress event of it, or the frame resuming it.

import type { Crawl, CrawlFinishedEvent, CrawlProgress, CrawlProgressEvent, RecentFetch } from "./types";

/** Recent fetches kept per live crawl. */
export const LIVE_ROWS = 500;

/**
 * How often the page draws what live crawls show. Progress arrives up to five
 * times a second per crawl; every drawing of the window costs a whole frame
 * (which, drawn in software, is most of the work), so progress is taken in at
 * once but drawn on this beat, together with the pulse of the live dots, the
 * bar's shimmer and the end of the new rows' highlight: one frame a beat.
 */
export const LIVE_BEAT_MS = 1000;

export interface LiveEntry {
  crawlId: number;
  progress: CrawlProgress | null;
  /** Oldest first, at most LIVE_ROWS. */
  rows: RecentFetch[];
}

export interface LiveState {
  entries: ReadonlyMap<number, LiveEntry>;
  finished: ReadonlySet<number>;
}

export type LiveAction =
  | { type: "progress"; event: CrawlProgressEvent }
  | { type: "finished"; event: CrawlFinishedEvent }
  | { type: "resuming"; crawlId: number }
  | { type: "started"; projectId: number; crawlId: number }
  | { type: "listed"; projectId: number; crawls: readonly Crawl[] };

export const emptyLive: LiveState = { entries: new Map(), finished: new Set() };

function withEntry(entries: ReadonlyMap<number, LiveEntry>, projectId: number, entry: LiveEntry) {
  const next = new Map(entries);
  next.set(projectId, entry);
  return next;
}

function without<T>(set: ReadonlySet<T>, value: T): ReadonlySet<T> {
  if (!set.has(value)) return set;
  const next = new Set(set);
  next.delete(value);
  return next;
}

export function appendRows(rows: RecentFetch[], recent: readonly RecentFetch[]): RecentFetch[] {
  if (recent.length === 0) return rows;
  const keepOld = Math.max(0, LIVE_ROWS - recent.length);
  const kept = rows.length > keepOld ? rows.slice(rows.length - keepOld) : rows;
  const merged = kept.concat(recent);
  return merged.length > LIVE_ROWS ? merged.slice(merged.length - LIVE_ROWS) : merged;
}

export function liveReducer(state: LiveState, action: LiveAction): LiveState {
  switch (action.type) {
    case "progress": {
      const { crawl_id, project_id, progress } = action.event;
      const current = state.entries.get(project_id);
      const rows = current && current.crawlId === crawl_id ? current.rows : [];
      return {
        entries: withEntry(state.entries, project_id, {
          crawlId: crawl_id,
          progress,
          rows: appendRows(rows, progress.recent ?? []),
        }),
        finished: without(state.finished, crawl_id),
      };
    }
    case "finished": {
      const { crawl_id, project_id } = action.event;
      const finished = new Set(state.finished);
      finished.add(crawl_id);
      let entries = state.entries;
      if (entries.get(project_id)?.crawlId === crawl_id) {
        const next = new Map(entries);
        next.delete(project_id);
        entries = next;
      }
      return { entries, finished };
    }
    case "resuming":
      return { ...state, finished: without(state.finished, action.crawlId) };
    case "started": {
      const { projectId, crawlId } = action;
      if (state.finished.has(crawlId)) return state;
      if (state.entries.get(projectId)?.crawlId === crawlId) return state;
      return {
        ...state,
        entries: withEntry(state.entries, projectId, { crawlId, progress: null, rows: [] }),
      };
    }
    case "listed": {
      const { projectId, crawls } = action;
      if (state.entries.has(projectId)) return state;
      const running = crawls.find((c) => c.outcome === "running" && !state.finished.has(c.id));
      if (!running) return state;
      return {
        ...state,
        entries: withEntry(state.entries, projectId, { crawlId: running.id, progress: null, rows: [] }),
      };
    }
  }
}

/**
 * Whether an action must be drawn at once rather than on the next beat: all
 * but progress that only updates what an entry already shows (its crawl's
 * first progress, which replaces "Starting the crawl…", is drawn at once).
 */
export function drawsAtOnce(state: LiveState, action: LiveAction): boolean {
  if (action.type !== "progress") return true;
  const current = state.entries.get(action.event.project_id);
  return !current || current.crawlId !== action.event.crawl_id || current.progress === null;
}
