// The small markup of the rule documents, built as elements (never as HTML):
// blocks are separated by two or more line breaks; a block whose every line
// starts with "- " is a bullet list, any other block one paragraph with its
// lines joined by spaces. Inline, **bold** and `code` are the only marks:
// no escaping, no nesting, and a mark without its closing half stays as
// written. Text such as `<a href>` is shown as those characters.

import type { ReactNode } from "react";

export type Block = { kind: "paragraph"; text: string } | { kind: "list"; items: string[] };

export type Inline = { kind: "text" | "bold" | "code"; text: string };

export function parseBlocks(body: string): Block[] {
  const blocks: Block[] = [];
  for (const piece of body.split(/\n{2,}/)) {
    // A body that starts or ends with blank lines has nothing to show there.
    if (piece === "") continue;
    const lines = piece.split("\n");
    if (lines.every((line) => line.startsWith("- "))) {
      blocks.push({ kind: "list", items: lines.map((line) => line.slice(2)) });
    } else {
      blocks.push({ kind: "paragraph", text: lines.join(" ") });
    }
  }
  return blocks;
}

const MARKS = /\*\*[^*]+\*\*|`[^`]+`/g;

/** The text cut around its marks, left to right; only whole marks count as marks. */
export function renderInlineParts(text: string): Inline[] {
  const parts: Inline[] = [];
  let at = 0;
  for (const match of text.matchAll(MARKS)) {
    const start = match.index;
    if (start > at) parts.push({ kind: "text", text: text.slice(at, start) });
    const mark = match[0];
    parts.push(
      mark.startsWith("`")
        ? { kind: "code", text: mark.slice(1, -1) }
        : { kind: "bold", text: mark.slice(2, -2) },
    );
    at = start + mark.length;
  }
  if (at < text.length) parts.push({ kind: "text", text: text.slice(at) });
  return parts;
}

export function renderInline(text: string): ReactNode[] {
  return renderInlineParts(text).map((part, i) => {
    switch (part.kind) {
      case "bold":
        return <strong key={i}>{part.text}</strong>;
      case "code":
        return (
          <code key={i} className="mono">
            {part.text}
          </code>
        );
      default:
        return part.text;
    }
  });
}

export function RuleMarkdown({ text }: { text: string }) {
  return (
    <>
      {parseBlocks(text).map((block, i) =>
        block.kind === "list" ? (
          <ul key={i}>
            {block.items.map((item, j) => (
              <li key={j}>{renderInline(item)}</li>
            ))}
          </ul>
        ) : (
          <p key={i}>{renderInline(block.text)}</p>
        ),
      )}
    </>
  );
}
