import { describe, expect, it } from "vitest";
import {
  bodyHeight,
  listTop,
  MAX_BODY_PX,
  pageRange,
  ROW_HEIGHT,
  rowAt,
  rowOffset,
  rowsInView,
} from "./windowing";

const VIEW = 600; // 20 rows visible

describe("rows in view and page range", () => {
  it.each([
    // name, scrollTop, total, first, last, pages
    ["top of a long list", 0, 10_000, 0, 39, [0, 0]],
    ["middle of a long list", 150_000, 10_000, 4980, 5039, [24, 25]],
    ["end of a long list", 10_000 * 30 - VIEW, 10_000, 9960, 9999, [49, 49]],
    ["scrolled past the end", 10_000 * 30, 10_000, 9960, 9999, [49, 49]],
    ["short list", 0, 7, 0, 6, [0, 0]],
    ["one row", 0, 1, 0, 0, [0, 0]],
    ["a row cut at the bottom counts", 15, 10_000, 0, 40, [0, 0]],
    ["page boundary", 199 * 30, 10_000, 179, 238, [0, 1]],
  ])("%s", (_name, scrollTop, total, first, last, pages) => {
    const range = rowsInView(scrollTop, VIEW, total);
    expect(range).toEqual({ first, last });
    expect(pageRange(range)).toEqual(pages);
  });

  it("builds nothing for an empty list", () => {
    const range = rowsInView(0, VIEW, 0);
    expect(range.last).toBeLessThan(range.first);
    expect(pageRange(range)).toBeNull();
    expect(bodyHeight(0)).toBe(0);
  });

  it("looks rows up by page", () => {
    const pages = new Map([
      [0, ["a0", "a1"]],
      [2, ["c0"]],
    ]);
    expect(rowAt(pages, 1)).toBe("a1");
    expect(rowAt(pages, 400)).toBe("c0");
    expect(rowAt(pages, 200)).toBeUndefined(); // page 1 not loaded
  });
});

describe("scroll mapping", () => {
  it("is the identity below the cap, rows at index × 30", () => {
    const total = 400_000; // 12,000,000 px
    expect(bodyHeight(total)).toBe(total * ROW_HEIGHT);
    for (const top of [0, 1234, 6_000_000, total * ROW_HEIGHT - VIEW]) {
      expect(listTop(top, VIEW, total)).toBe(top);
      expect(rowOffset(777, top, VIEW, total)).toBe(777 * ROW_HEIGHT);
    }
  });

  const big = 1_200_000; // 36,000,000 px: past what browsers lay out
  const scrollMax = MAX_BODY_PX - VIEW;

  it("caps the body and reaches both ends of a longer list", () => {
    expect(bodyHeight(big)).toBe(MAX_BODY_PX);
    expect(rowsInView(0, VIEW, big).first).toBe(0);
    const end = rowsInView(scrollMax, VIEW, big);
    expect(end.last).toBe(big - 1);
    // The last row sits at the bottom of the visible area.
    expect(rowOffset(big - 1, scrollMax, VIEW, big) + ROW_HEIGHT).toBe(scrollMax + VIEW);
    // A scroll position the browser rounded down still shows the last row.
    expect(rowsInView(scrollMax - 0.5, VIEW, big).last).toBe(big - 1);
  });

  it("is monotonic and places the rows of the visible area inside it", () => {
    let previous = -1;
    for (let top = 0; top <= scrollMax; top += 123_457) {
      const list = listTop(top, VIEW, big);
      expect(list).toBeGreaterThanOrEqual(previous);
      previous = list;
      const firstVisible = Math.floor(list / ROW_HEIGHT);
      const y = rowOffset(firstVisible, top, VIEW, big);
      expect(y).toBeGreaterThan(top - ROW_HEIGHT);
      expect(y).toBeLessThanOrEqual(top);
      expect(rowOffset(firstVisible + 1, top, VIEW, big) - y).toBe(ROW_HEIGHT);
    }
  });

  it("maps the middle of the scroll range to the middle of the list", () => {
    const range = rowsInView(scrollMax / 2, VIEW, big);
    const middle = (range.first + range.last) / 2;
    expect(Math.abs(middle - big / 2)).toBeLessThan(30);
    // Only the one or two pages under the built rows.
    const [from, to] = pageRange(range)!;
    expect(to - from).toBeLessThanOrEqual(1);
  });
});
