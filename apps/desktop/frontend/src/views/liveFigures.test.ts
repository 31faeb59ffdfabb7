import { describe, expect, it } from "vitest";
import { contentTypeLabel, progressShare } from "./liveFigures";

describe("progressShare", () => {
  it.each([
    [0, 0, 0],
    [10, 0, 100],
    [25, 75, 25],
    [50, 50, 50],
    [50, 150, 25], // new links found: the share falls again
  ])("crawled %j, pending %j: %j%%", (crawled, pending, share) => {
    expect(progressShare(crawled, pending)).toBe(share);
  });
});

describe("contentTypeLabel", () => {
  it.each([
    ["text/html; charset=utf-8", "HTML"],
    ["application/xhtml+xml", "HTML"],
    ["text/css", "CSS"],
    ["application/javascript", "JS"],
    ["text/javascript; charset=utf-8", "JS"],
    ["image/png", "Image"],
    ["image/svg+xml", "Image"],
    ["application/pdf", "PDF"],
    ["application/xml", "XML"],
    ["text/xml; charset=utf-8", "XML"],
    ["application/json; charset=utf-8", "JSON"],
    ["font/woff2", "WOFF2"],
    ["a/b/c", "B"],
    ["text/HTML", "HTML"],
    ["Text/Css", "CSS"],
    ["bogus", "bogus"],
    [" ; charset=utf-8", "–"],
    ["", "–"],
    [null, "–"],
  ])("%j -> %j", (content_type, label) => {
    expect(contentTypeLabel({ content_type })).toBe(label);
  });
});
