import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { parseBlocks, renderInlineParts, RuleMarkdown } from "./RuleMarkdown";

describe("RuleMarkdown blocks", () => {
  it.each([
    ["three paragraphs", "One.\n\nTwo.\n\nThree.", ["<p>One.</p>", "<p>Two.</p>", "<p>Three.</p>"]],
    ["three or more line breaks separate like two", "One.\n\n\n\nTwo.", ["<p>One.</p>", "<p>Two.</p>"]],
    ["a paragraph's lines joined by a space", "A line\nand more", ["<p>A line and more</p>"]],
    ["two dash lines are a list", "- first\n- second", ["<ul><li>first</li><li>second</li></ul>"]],
    ["a dash line then another line is a paragraph", "- first\nsecond", ["<p>- first second</p>"]],
    ["a dash without a space is no item", "- a\n-b", ["<p>- a -b</p>"]],
  ])("%s", (_name, body, html) => {
    expect(renderToStaticMarkup(<RuleMarkdown text={body} />)).toBe(html.join(""));
  });

  it("reads a list next to paragraphs", () => {
    expect(parseBlocks("Intro\n\n- a **b**\n- `c`\n\nEnd")).toEqual([
      { kind: "paragraph", text: "Intro" },
      { kind: "list", items: ["a **b**", "`c`"] },
      { kind: "paragraph", text: "End" },
    ]);
  });
});

describe("RuleMarkdown inline marks", () => {
  it.each([
    [
      "one code span and one bold span",
      "A link (`<a href>`) answered **404 Not Found** today",
      "<p>A link (<code class=\"mono\">&lt;a href&gt;</code>) answered <strong>404 Not Found</strong> today</p>",
    ],
    ["no nesting: marks inside code stay", "`**x**`", '<p><code class="mono">**x**</code></p>'],
    ["no nesting: marks inside bold stay", "**a `b` c**", "<p><strong>a `b` c</strong></p>"],
    ["an unclosed bold is text", "**open and `shut`", '<p>**open and <code class="mono">shut</code></p>'],
    ["an unclosed backtick is text", "say `x", "<p>say `x</p>"],
    ["empty marks are text", "**** and ``", "<p>**** and ``</p>"],
    ["tags outside code are text too", "<b>not bold</b>", "<p>&lt;b&gt;not bold&lt;/b&gt;</p>"],
  ])("%s", (_name, body, html) => {
    expect(renderToStaticMarkup(<RuleMarkdown text={body} />)).toBe(html);
  });

  it("cuts left to right around every mark", () => {
    expect(renderInlineParts("a**b**`c`d")).toEqual([
      { kind: "text", text: "a" },
      { kind: "bold", text: "b" },
      { kind: "code", text: "c" },
      { kind: "text", text: "d" },
    ]);
  });
});
