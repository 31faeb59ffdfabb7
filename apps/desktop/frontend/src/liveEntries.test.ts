import { describe, expect, it } from "vitest";
import { drawsAtOnce, emptyLive, LIVE_ROWS, type LiveAction, liveReducer, type LiveState } from "./liveEntries";
import type { Crawl, CrawlProgress, RecentFetch } from "./types";

function fetches(from: number, count: number): RecentFetch[] {
  return Array.from({ length: count }, (_, i) => ({
    url: `https://a.test/${from + i}`,
    internal: true,
    status: 200,
    outcome: "fetched" as const,
    content_type: "text/html",
    title: null,
    ttfb_ms: 5,
    size_bytes: 100,
  }));
}

function progress(recent: RecentFetch[], crawled = recent.length): CrawlProgress {
  return {
    crawled,
    pending: 0,
    internal_discovered: crawled,
    errors: 0,
    retries: 0,
    traps_skipped: 0,
    elapsed_ms: 1000,
    statuses: { s2xx: crawled, s3xx: 0, s4xx: 0, s5xx: 0, failed: 0 },
    recent,
  };
}

const prog = (project: number, crawl: number, recent: RecentFetch[], crawled?: number): LiveAction => ({
  type: "progress",
  event: { project_id: project, crawl_id: crawl, progress: progress(recent, crawled) },
});
const done = (project: number, crawl: number): LiveAction => ({
  type: "finished",
  event: { project_id: project, crawl_id: crawl, outcome: "completed" },
});
const started = (project: number, crawl: number): LiveAction => ({ type: "started", projectId: project, crawlId: crawl });

function run(...actions: LiveAction[]): LiveState {
  return actions.reduce(liveReducer, emptyLive);
}

function crawl(id: number, outcome: Crawl["outcome"]): Crawl {
  return {
    id, project_id: 1, number: id, started_at: 0, finished_at: null, outcome, crawled: 0, errors: 0,
    pinned: false, data_deleted: false, summary: null,
  };
}

describe("progress", () => {
  it("creates an entry for a crawl started elsewhere, and leaves other projects alone", () => {
    const s = run(started(2, 20), prog(1, 10, fetches(0, 3)));
    expect(s.entries.get(1)?.crawlId).toBe(10);
    expect(s.entries.get(1)?.rows.map((r) => r.url)).toEqual(fetches(0, 3).map((r) => r.url));
    expect(s.entries.get(2)).toEqual({ crawlId: 20, progress: null, rows: [] });
  });

  it("sets the progress of a report whose recent list is empty", () => {
    const s = run(started(1, 10), prog(1, 10, [], 7));
    expect(s.entries.get(1)?.rows).toEqual([]);
    expect(s.entries.get(1)?.progress?.crawled).toBe(7);
  });

  it(`keeps the latest ${LIVE_ROWS} rows, oldest first`, () => {
    const s = run(prog(1, 10, fetches(0, 100)), prog(1, 10, fetches(100, 380)), prog(1, 10, fetches(480, 40)));
    const rows = s.entries.get(1)!.rows;
    expect(rows).toHaveLength(LIVE_ROWS);
    expect(rows[0].url).toBe("https://a.test/20");
    expect(rows.at(-1)!.url).toBe("https://a.test/519");
    // A single report larger than the cap keeps its own newest rows.
    const big = run(prog(1, 10, fetches(0, 3)), prog(1, 10, fetches(3, 600))).entries.get(1)!.rows;
    expect(big).toHaveLength(LIVE_ROWS);
    expect(big[0].url).toBe("https://a.test/103");
  });

  it("starts the rows afresh for another crawl of the project", () => {
    const s = run(prog(1, 10, fetches(0, 5)), prog(1, 11, fetches(100, 2)));
    expect(s.entries.get(1)?.crawlId).toBe(11);
    expect(s.entries.get(1)?.rows.map((r) => r.url)).toEqual(["https://a.test/100", "https://a.test/101"]);
  });
});

describe("finished", () => {
  it("removes the entry of that crawl only", () => {
    expect(run(prog(1, 10, []), done(1, 10)).entries.has(1)).toBe(false);
    expect(run(prog(1, 10, []), done(1, 9)).entries.get(1)?.crawlId).toBe(10);
  });
});

describe("answers and events in any order", () => {
  it("a start answer after the first progress keeps what was received", () => {
    const s = run(prog(1, 10, fetches(0, 4), 4), started(1, 10));
    expect(s.entries.get(1)?.progress?.crawled).toBe(4);
    expect(s.entries.get(1)?.rows).toHaveLength(4);
  });

  it("a start answer after the crawl finished makes no entry", () => {
    expect(run(prog(1, 10, fetches(0, 1)), done(1, 10), started(1, 10)).entries.has(1)).toBe(false);
    expect(run(done(1, 10), started(1, 10)).entries.has(1)).toBe(false);
  });

  it("a start answer files the entry under the project it was for", () => {
    const s = run(started(3, 30));
    expect([...s.entries.keys()]).toEqual([3]);
  });

  it("resuming a finished crawl lets its answer make an entry again", () => {
    const s = run(prog(1, 10, []), done(1, 10), { type: "resuming", crawlId: 10 }, started(1, 10));
    expect(s.entries.get(1)).toEqual({ crawlId: 10, progress: null, rows: [] });
  });

  it("a resumed crawl that finishes before the answer makes no entry", () => {
    const s = run(done(1, 10), { type: "resuming", crawlId: 10 }, done(1, 10), started(1, 10));
    expect(s.entries.has(1)).toBe(false);
    expect(s.finished.has(10)).toBe(true);
  });

  it("progress of a crawl that had finished means it runs again", () => {
    const s = run(done(1, 10), prog(1, 10, fetches(0, 1)));
    expect(s.entries.get(1)?.crawlId).toBe(10);
    expect(s.finished.has(10)).toBe(false);
  });
});

describe("crawl lists", () => {
  const listed = (crawls: Crawl[]): LiveAction => ({ type: "listed", projectId: 1, crawls });

  it("give a running crawl without an entry one", () => {
    const s = run(listed([crawl(12, "running"), crawl(11, "completed")]));
    expect(s.entries.get(1)).toEqual({ crawlId: 12, progress: null, rows: [] });
  });

  it("leave an existing entry and finished crawls alone", () => {
    const withEntry = run(prog(1, 12, fetches(0, 2)), listed([crawl(12, "running")]));
    expect(withEntry.entries.get(1)?.rows).toHaveLength(2);
    expect(run(done(1, 12), listed([crawl(12, "running")])).entries.has(1)).toBe(false);
    expect(run(listed([crawl(12, "paused"), crawl(11, "completed")])).entries.has(1)).toBe(false);
  });

  it("return the same state when nothing changes", () => {
    const s = run(prog(1, 12, []));
    expect(liveReducer(s, listed([crawl(12, "running")]))).toBe(s);
    expect(liveReducer(s, started(1, 12))).toBe(s);
  });
});

describe("drawing", () => {
  // Project 1 shows progress of crawl 10; project 2 has crawl 20 starting.
  const state = run(prog(1, 10, fetches(0, 2)), started(2, 20));

  it.each<[string, LiveAction, boolean]>([
    ["more progress of a crawl already shown waits for the beat", prog(1, 10, fetches(2, 1)), false],
    ["the first progress of a starting crawl", prog(2, 20, fetches(0, 1)), true],
    ["progress of another crawl of the project", prog(1, 11, []), true],
    ["progress of a project without an entry", prog(3, 30, []), true],
    ["a crawl's end", done(1, 10), true],
    ["a start", started(3, 30), true],
    ["a resume", { type: "resuming", crawlId: 10 }, true],
    ["a crawl list", { type: "listed", projectId: 3, crawls: [crawl(30, "running")] }, true],
  ])("%s: at once %j", (_, action, atOnce) => {
    expect(drawsAtOnce(state, action)).toBe(atOnce);
  });
});
