import { describe, expect, it } from "vitest";
import {
  formatBytes,
  formatCount,
  formatDate,
  formatDuration,
  formatRate,
  normalizeStartUrl,
  StartUrlError,
  originOf,
  relativeToOrigin,
  statusClass,
} from "./format";

describe("normalizeStartUrl", () => {
  it.each([
    ["example.com", "https://example.com"],
    ["  Example.COM/Path?Q=A  ", "https://example.com/Path?Q=A"],
    [" HTTP://127.0.0.1:8080/Shop ", "http://127.0.0.1:8080/Shop"],
    ["HTTPS://WWW.Example.com/A#B", "https://www.example.com/A#B"],
    ["//example.com/x", "https://example.com/x"],
    ["///example.com", "https://example.com"],
    ["https://https://example.com/", "https://example.com/"],
    ["http://HTTPS://http://Example.com/X", "http://example.com/X"],
    ["example.com?q=1", "https://example.com?q=1"],
    ["https://", ""],
    ["http://", ""],
    ["   ", ""],
    ["", ""],
    ["https:///path", ""],
    // An address pasted after the field's "https://", white space and all.
    ["https://  HTTP://WWW.EXAMPLE.COM/  ", "http://www.example.com/"],
    ["https:// https://Example.com/A", "https://example.com/A"],
    ["https://  example.com/A", "https://example.com/A"],
    ["https://   ", ""],
    // A host with a port is not a scheme.
    ["localhost:8080/Shop", "https://localhost:8080/Shop"],
    ["Localhost:8080", "https://localhost:8080"],
  ])("%j -> %j", (typed, expected) => {
    expect(normalizeStartUrl(typed)).toBe(expected);
  });

  it.each([
    ["ftp://example.com/", "ftp://"],
    ["  FTP://Example.com/  ", "ftp://"],
    ["https://ftp://example.com/", "ftp://"],
    ["https://  file:///etc/passwd", "file://"],
    ["mailto:someone@example.com", "mailto:"],
    ["javascript:alert(1)", "javascript:"],
  ])("%j is refused as a %j address", (typed, scheme) => {
    expect(() => normalizeStartUrl(typed)).toThrow(StartUrlError);
    expect(() => normalizeStartUrl(typed)).toThrow(
      `Only http:// and https:// addresses can be crawled, not ${scheme} ones.`,
    );
  });
});

describe("formatters", () => {
  it.each([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [0, "0 B"],
    [null, "–"],
  ])("formatBytes(%j) = %j", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [0, "0s"],
    [499, "0s"],
    [59_499, "59s"],
    [59_500, "1m 0s"],
    [3_725_000, "62m 5s"],
  ])("formatDuration(%j) = %j", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it.each([
    [199, "status-2xx"],
    [200, "status-2xx"],
    [299, "status-2xx"],
    [301, "status-3xx"],
    [404, "status-4xx"],
    [500, "status-5xx"],
    [999, "status-5xx"],
    [null, "status-none"],
  ])("statusClass(%j) = %j", (status, cls) => {
    expect(statusClass(status)).toBe(cls);
  });

  it("formatCount groups digits by the locale and dashes a missing value", () => {
    expect(formatCount(1234567)).toBe((1234567).toLocaleString());
    expect(formatCount(0)).toBe("0");
    expect(formatCount(undefined)).toBe("–");
  });

  it.each([
    [10, 500, "10.0"],
    [10, 0, "10.0"],
    [25, 10_000, "2.5"],
    [1234567, 1000, "1234567.0"],
  ])("rate of %j in %j ms = %j", (crawled, ms, text) => {
    expect(formatRate(crawled, ms)).toBe(text);
  });

  it("formatDate shows day, short month, hour and minute without year or seconds", () => {
    const text = formatDate(new Date(2024, 2, 7, 9, 5, 42).getTime());
    expect(text).toContain("7");
    expect(text).toContain("Mar");
    expect(text).toMatch(/09:05/);
    expect(text).not.toContain("2024");
    expect(text).not.toContain("42");
  });
});

describe("relativeToOrigin", () => {
  const origin = "https://example.com";
  it.each([
    ["https://example.com/a/b?c", "/a/b?c"],
    ["https://example.com", "/"],
    ["https://example.com/", "/"],
    ["https://example.com?x=1", "?x=1"],
    ["https://example.com#top", "#top"],
    ["https://example.com.evil.test/x", "https://example.com.evil.test/x"],
    ["https://example.community/", "https://example.community/"],
    ["https://example.com:8443/x", "https://example.com:8443/x"],
    ["https://other.test/a", "https://other.test/a"],
  ])("%s -> %s", (url, shown) => {
    expect(relativeToOrigin(url, origin)).toBe(shown);
  });

  it("leaves the URL alone without an origin", () => {
    expect(relativeToOrigin("https://example.com/a", undefined)).toBe("https://example.com/a");
    expect(relativeToOrigin("https://example.com/a", "")).toBe("https://example.com/a");
  });
});

describe("originOf", () => {
  it.each([
    ["https://Example.com/a?b", "https://example.com"],
    ["http://127.0.0.1:8080/shop", "http://127.0.0.1:8080"],
    ["https://example.com:443/", "https://example.com"],
    ["example.com", undefined],
    ["mailto:a@example.com", undefined],
    ["", undefined],
  ])("%j -> %j", (text, origin) => {
    expect(originOf(text)).toBe(origin);
  });
});
