import { describe, expect, it } from "vitest";
import { averageResponse, barSegments, crawlTook, type IssueEntry, legend, topIssues } from "./overviewModel";

const zero = { s2xx: 0, s3xx: 0, s4xx: 0, s5xx: 0, no_response: 0, blocked: 0 };

describe("response-code bar", () => {
  it("has a segment per bucket with a count, in table order, sharing the strip", () => {
    const segments = barSegments({ ...zero, s2xx: 6, s4xx: 2, blocked: 2 });
    expect(segments.map((s) => [s.label, s.cls, s.share, s.tooltip])).toEqual([
      ["2xx", "status-2xx", 0.6, "2xx: 6"],
      ["4xx", "status-4xx", 0.2, "4xx: 2"],
      ["Blocked", "status-none", 0.2, "Blocked: 2"],
    ]);
  });

  it("fills the bar with No response in the 5xx colour when nothing answered", () => {
    expect(barSegments({ ...zero, no_response: 4 }).map((s) => [s.label, s.cls, s.share])).toEqual([
      ["No response", "status-5xx", 1],
    ]);
  });

  it("is empty with no internal URLs, while the legend lists six zeros", () => {
    expect(barSegments(zero)).toEqual([]);
    expect(barSegments(null)).toEqual([]);
    expect(legend(zero).map((b) => [b.label, b.count])).toEqual([
      ["2xx", 0],
      ["3xx", 0],
      ["4xx", 0],
      ["5xx", 0],
      ["No response", 0],
      ["Blocked", 0],
    ]);
  });
});

describe("tiles", () => {
  it.each([
    [182.6, "183 ms"],
    [0, "0 ms"],
    [null, "–"],
  ])("average response %s shows %s", (avg, text) => {
    expect(averageResponse(avg)).toBe(text);
  });

  it.each([
    [{ elapsed_ms: "65000" }, "crawl took 1m 5s"],
    [{ elapsed_ms: "900" }, "crawl took 1s"],
    [{ elapsed_ms: "" }, undefined],
    [{ elapsed_ms: null }, undefined],
    [{ elapsed_ms: "soon" }, undefined],
    [{ elapsed_ms: "Infinity" }, undefined],
    [{}, undefined],
  ])("elapsed %j gives %s", (meta, text) => {
    expect(crawlTook(meta as Record<string, string | null>)).toBe(text);
  });
});

describe("top issues", () => {
  it("keeps the first ten rules with issues, in the answer's order", () => {
    const entries: IssueEntry[] = Array.from({ length: 17 }, (_, i) => ({
      id: `r${i}`,
      name: `Rule ${i}`,
      severity: "warning",
      issues: i < 15 ? 15 - i : 0,
      urls: 1,
      implemented: true,
    }));
    expect(topIssues(entries).map((e) => e.id)).toEqual(entries.slice(0, 10).map((e) => e.id));
    expect(topIssues(entries.slice(15))).toEqual([]);
  });
});
