// Which rows of a long list exist in the page, and where they go.
//
// Every row is ROW_HEIGHT pixels high, so placing a row needs no measuring:
// the list stands for `total` × ROW_HEIGHT pixels. Browsers lay out no more
// than about 33.5 million pixels (WebKit and Chromium alike), about 1.1
// million rows, so the body that gives the scroll bar its length is capped at
// MAX_BODY_PX. Below the cap the scroll position is the list position. Above
// it the scroll range is mapped linearly onto the list range (the top of the
// scroll range shows the first row, its end the last row), and the built rows
// are placed relative to the visible area instead of at index × ROW_HEIGHT.
//
// All positions are in body coordinates: 0 is the top of the first row. The
// visible part of the body starts at the scrolling area's scrollTop and is
// `viewport` pixels high (the area's height less its sticky header).

export const ROW_HEIGHT = 30;
export const OVERSCAN = 20;
export const PAGE_SIZE = 200;
export const MAX_BODY_PX = 15_000_000;

/** The list's natural height: every row at ROW_HEIGHT. */
export function listHeight(total: number): number {
  return Math.max(0, total) * ROW_HEIGHT;
}

/** The body's height, which sets the scroll range: the list's height, capped. */
export function bodyHeight(total: number): number {
  return Math.min(listHeight(total), MAX_BODY_PX);
}

/**
 * The list position (pixels from the top of the first row) shown at the top
 * of the visible area for a scroll position: the scroll position itself
 * below the cap, else the scroll range mapped linearly onto the list range.
 * Monotonic in `scrollTop`; at the end of the scroll range it shows the
 * last row at the bottom of the visible area.
 */
export function listTop(scrollTop: number, viewport: number, total: number): number {
  const list = listHeight(total);
  const body = bodyHeight(total);
  const view = Math.max(0, viewport);
  const listMax = Math.max(0, list - view);
  const top = Math.min(Math.max(0, scrollTop), listMax);
  if (list <= MAX_BODY_PX) return top;
  const scrollMax = Math.max(0, body - view);
  if (scrollMax === 0) return 0;
  // A position within a pixel of the end is the end: browsers round
  // scroll positions, and the last row must stay reachable.
  if (scrollTop >= scrollMax - 1) return listMax;
  return (Math.max(0, scrollTop) / scrollMax) * listMax;
}

export interface RowRange {
  /** First built row, inclusive. */
  first: number;
  /** Last built row, inclusive; below `first` when nothing is built. */
  last: number;
}

export const NO_ROWS: RowRange = { first: 0, last: -1 };

/**
 * The rows that intersect the visible area, with OVERSCAN rows more on either
 * side, clamped to the list.
 */
export function rowsInView(scrollTop: number, viewport: number, total: number): RowRange {
  if (total <= 0) return NO_ROWS;
  const top = listTop(scrollTop, viewport, total);
  const firstVisible = Math.floor(top / ROW_HEIGHT);
  const lastVisible = Math.ceil((top + Math.max(0, viewport)) / ROW_HEIGHT) - 1;
  return {
    first: Math.max(0, firstVisible - OVERSCAN),
    last: Math.min(total - 1, Math.max(firstVisible, lastVisible) + OVERSCAN),
  };
}

/**
 * Where row `index` goes, in body coordinates. Below the cap this is
 * index × ROW_HEIGHT; above it the row is placed relative to the visible
 * area, whose top shows the list position `listTop`.
 */
export function rowOffset(index: number, scrollTop: number, viewport: number, total: number): number {
  const natural = index * ROW_HEIGHT;
  if (listHeight(total) <= MAX_BODY_PX) return natural;
  return Math.max(0, scrollTop) + natural - listTop(scrollTop, viewport, total);
}

/** The pages that hold the rows of a range: [first page, last page], inclusive. */
export function pageRange(range: RowRange): [number, number] | null {
  if (range.last < range.first) return null;
  return [Math.floor(range.first / PAGE_SIZE), Math.floor(range.last / PAGE_SIZE)];
}

/** Row `index`: entry index mod PAGE_SIZE of page index div PAGE_SIZE, when that page is loaded. */
export function rowAt<Row>(pages: ReadonlyMap<number, readonly Row[]>, index: number): Row | undefined {
  return pages.get(Math.floor(index / PAGE_SIZE))?.[index % PAGE_SIZE];
}
