// @vitest-environment happy-dom
import { act, StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CrawlProgress, RecentFetch } from "../types";
import { contentTypeLabel } from "./liveFigures";
import { LiveView } from "./LiveView";

// Counts the rows whose cells are drawn: each drawing asks for the type label once.
vi.mock("./liveFigures", async (original) => {
  const real = await original<typeof import("./liveFigures")>();
  return { ...real, contentTypeLabel: vi.fn(real.contentTypeLabel) };
});
const drawn = vi.mocked(contentTypeLabel);

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const fetches = (from: number, count: number): RecentFetch[] =>
  Array.from({ length: count }, (_, i) => ({
    url: `https://a.test/${from + i}`, internal: true, status: 200, outcome: "fetched", content_type: "text/html",
    title: `Page ${from + i}`, ttfb_ms: 4, size_bytes: 900,
  }));

const progress: CrawlProgress = {
  crawled: 10, pending: 10, internal_discovered: 20, errors: 0, retries: 0, traps_skipped: 0, elapsed_ms: 3000,
  statuses: { s2xx: 10, s3xx: 0, s4xx: 0, s5xx: 0, failed: 0 }, recent: [],
};

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  drawn.mockClear();
});

afterEach(async () => {
  await act(async () => root.unmount());
  document.body.innerHTML = "";
});

async function show(rows: RecentFetch[], beat: number) {
  await act(async () =>
    root.render(
      <StrictMode>
        <LiveView progress={progress} rows={rows} maxUrls={null} origin="https://a.test" beat={beat} />
      </StrictMode>,
    ),
  );
}

const built = () => [...container.querySelectorAll<HTMLElement>(".live-table tbody tr[aria-rowindex]")];
const paths = () => built().map((r) => r.children[1].textContent);
const highlighted = () => built().filter((r) => r.classList.contains("live-new")).map((r) => r.children[1].textContent);

describe("the live table", () => {
  it("draws a row's cells once, and highlights rows only in the beat that brought them", async () => {
    const rows = fetches(0, 3);
    await show(rows, 1);
    expect(paths()).toEqual(["/2", "/1", "/0"]);
    expect(highlighted()).toEqual(["/2", "/1", "/0"]);
    const drawnFirst = new Set(drawn.mock.calls.map(([row]) => row));
    expect(drawnFirst.size).toBe(3);
    const oldest = built()[2];

    // One more fetch in the same beat: only its cells are drawn.
    drawn.mockClear();
    const more = rows.concat(fetches(3, 1));
    await show(more, 1);
    expect(new Set(drawn.mock.calls.map(([row]) => row))).toEqual(new Set([more[3]]));
    expect(highlighted()).toEqual(["/3", "/2", "/1", "/0"]);

    // The next beat: the highlight ends, no cells are drawn, the rows stay the same elements.
    drawn.mockClear();
    await show(more, 2);
    expect(drawn).not.toHaveBeenCalled();
    expect(highlighted()).toEqual([]);
    expect(built()[3]).toBe(oldest);

    // Two new fetches in the beat after: only they are drawn and highlighted.
    const later = more.concat(fetches(4, 2));
    await show(later, 3);
    expect(new Set(drawn.mock.calls.map(([row]) => row))).toEqual(new Set(later.slice(4)));
    expect(highlighted()).toEqual(["/5", "/4"]);
  });

  it("builds only the rows in view, has a row for every fetch, and scrolls through all of them", async () => {
    const rows = fetches(0, 500);
    await show(rows, 1);
    const table = container.querySelector(".live-table")!;
    expect(table.getAttribute("aria-rowcount")).toBe("501");
    // Unmeasured (no layout here): a view of 40 rows and 10 beyond.
    expect(paths()).toHaveLength(50);
    expect(paths()[0]).toBe("/499");
    expect(built()[0].getAttribute("aria-rowindex")).toBe("2");
    const spacers = () => [...container.querySelectorAll<HTMLElement>(".live-spacer td")].map((td) => td.style.height);
    expect(spacers()).toEqual([`${450 * 25}px`]);

    // A beat later one more fetch has come; then the view is scrolled to the
    // 300th row: rows 290 to 349 are built, spacers above and below.
    const next = rows.slice(1).concat(fetches(500, 1));
    await show(next, 2);
    const wrap = container.querySelector<HTMLElement>(".live-table-wrap")!;
    wrap.scrollTop = 300 * 25;
    await act(async () => {
      wrap.dispatchEvent(new Event("scroll"));
    });
    expect(paths()).toHaveLength(60);
    expect(paths()[0]).toBe("/210");
    expect(built()[0].getAttribute("aria-rowindex")).toBe("292");
    expect(spacers()).toEqual([`${290 * 25}px`, `${150 * 25}px`]);
    // Rows seen while they were not built are not new when they come into view.
    expect(highlighted()).toEqual([]);
  });
});
