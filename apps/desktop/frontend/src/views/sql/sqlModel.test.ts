import { describe, expect, it } from "vitest";
import { cellShown, insertAtSelection, runShortcut, statusLine } from "./sqlModel";

describe("insertAtSelection", () => {
  const text = "SELECT kind FROM x";
  it.each([
    ["replaces the selected word", 7, 11, "SELECT links FROM x", 12],
    ["goes in at the caret without a selection", 7, 7, "SELECT linkskind FROM x", 12],
    ["at the very start", 0, 0, "linksSELECT kind FROM x", 5],
    ["at the end", 18, 18, "SELECT kind FROM xlinks", 23],
    ["a backwards selection is the same selection", 11, 7, "SELECT links FROM x", 12],
    ["positions past the end are clamped", 40, 50, "SELECT kind FROM xlinks", 23],
  ])("%s", (_, start, end, expected, caret) => {
    expect(insertAtSelection(text, start, end, "links")).toEqual({ text: expected, caret });
  });
});

describe("statusLine", () => {
  it.each([
    [1000, true, 12, "1,000 rows (first 1,000 shown — add LIMIT or export for all) · 12 ms"],
    [1000, false, 1234, "1,000 rows · 1234 ms"],
    [0, false, 0, "0 rows · 0 ms"],
    [1, false, 3, "1 rows · 3 ms"],
  ])("%j rows, truncated %j", (n, truncated, elapsed_ms, line) => {
    expect(statusLine({ rows: Array.from({ length: n }, () => []), truncated, elapsed_ms })).toBe(line);
  });
});

describe("cellShown", () => {
  it.each([
    [12345, { kind: "number", text: "12345" }],
    [0.5, { kind: "number", text: "0.5" }],
    [null, { kind: "null" }],
    [true, { kind: "text", text: "true" }],
    [false, { kind: "text", text: "false" }],
    ["<b>x</b>", { kind: "text", text: "<b>x</b>" }],
    ["", { kind: "text", text: "" }],
    ["Date32(20000)", { kind: "text", text: "Date32(20000)" }],
  ])("%j", (value, shown) => {
    expect(cellShown(value)).toEqual(shown);
  });
});

describe("runShortcut", () => {
  it.each([
    ["MacIntel", "⌘↵"],
    ["macOS", "⌘↵"],
    ["iPad", "⌘↵"],
    ["Linux x86_64", "Ctrl+↵"],
    ["Linux", "Ctrl+↵"],
    ["Win32", "Ctrl+↵"],
    ["", "Ctrl+↵"],
  ])("%j shows %j", (platform, shown) => {
    expect(runShortcut(platform)).toBe(shown);
  });
});
