// The SQL tab: one query over the selected crawl's database, run by the
// application on a read-only connection; the result as a table (at most the
// first 1,000 rows), the error text unchanged when it fails, and a sidebar of
// the crawl's tables and columns whose names can be put into the editor.
//
// - The text goes to the application exactly as typed.
// - Queries may overlap (the shortcut works while one runs): only the latest
//   run for the crawl on screen sets the result or the error, and "Running…"
//   ends when that run ends. Another crawl drops every run under way.
// - Result values are shown as text, never as markup.

import { useEffect, useRef, useState } from "react";
import { commands, errorText } from "../bridge";
import {
  browserPlatform,
  cellShown,
  exampleQueries,
  insertAtSelection,
  runShortcut,
  type SchemaTable,
  type SqlResult,
  statusLine,
} from "./sql/sqlModel";
import "./sql/sql.css";

export interface SqlConsoleProps {
  crawlId: number;
}

/** What the latest run of a crawl left on screen. */
interface Outcome {
  crawlId: number;
  result: SqlResult | null;
  error: string | null;
}

const shortcut = runShortcut(browserPlatform());

export function SqlConsole({ crawlId }: SqlConsoleProps) {
  const [text, setText] = useState(exampleQueries[0].sql);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  /** The run under way, by its number, for the crawl it runs on. */
  const [running, setRunning] = useState<{ crawlId: number; run: number } | null>(null);
  const [schema, setSchema] = useState<SchemaTable[]>([]);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set(["resources"]));
  const editor = useRef<HTMLTextAreaElement>(null);
  const latestRun = useRef(0);

  // Another crawl: runs under way are dropped; the schema is asked again.
  useEffect(() => {
    latestRun.current++;
    setRunning(null);
    setOutcome(null);
    let current = true;
    commands.crawlSchema<SchemaTable[]>(crawlId).then(
      (tables) => current && setSchema(Array.isArray(tables) ? tables : []),
      () => current && setSchema([]),
    );
    return () => {
      current = false;
      latestRun.current++;
    };
  }, [crawlId]);

  const shown = outcome?.crawlId === crawlId ? outcome : null;
  const isRunning = running?.crawlId === crawlId;

  const run = () => {
    const run = ++latestRun.current;
    const sql = text;
    setRunning({ crawlId, run });
    setOutcome((o) => (o?.crawlId === crawlId ? { ...o, error: null } : null));
    commands.runSql<SqlResult>(crawlId, sql).then(
      (result) => {
        if (run !== latestRun.current) return;
        setOutcome({ crawlId, result, error: null });
        setRunning(null);
      },
      (error: unknown) => {
        if (run !== latestRun.current) return;
        setOutcome({ crawlId, result: null, error: errorText(error) });
        setRunning(null);
      },
    );
  };

  const insert = (name: string) => {
    const field = editor.current;
    const start = field?.selectionStart ?? text.length;
    const end = field?.selectionEnd ?? start;
    const next = insertAtSelection(text, start, end, name);
    setText(next.text);
    requestAnimationFrame(() => {
      const target = editor.current;
      if (!target) return;
      target.focus();
      target.setSelectionRange(next.caret, next.caret);
    });
  };

  const toggle = (table: string) =>
    setExpanded((set) => {
      const next = new Set(set);
      if (!next.delete(table)) next.add(table);
      return next;
    });

  const result = shown?.result ?? null;

  return (
    <div className="split sql-view">
      <nav className="rule-list schema">
        <div className="sidebar-label">Tables</div>
        {schema.map((table) => {
          const open = expanded.has(table.name);
          return (
            <div key={table.name} className="schema-table">
              <button
                type="button"
                className="rule"
                title="Double-click to insert"
                aria-expanded={open}
                onClick={() => toggle(table.name)}
                onDoubleClick={() => insert(table.name)}
              >
                <span className="caret" aria-hidden="true">
                  {open ? "▾" : "▸"}
                </span>
                <span className="rule-name mono">{table.name}</span>
              </button>
              {open &&
                table.columns.map(([column, type], index) => (
                  <button
                    key={`${index}:${column}`}
                    type="button"
                    className="rule schema-col"
                    title={`Insert ${column}`}
                    onClick={() => insert(column)}
                  >
                    <span className="mono">{column}</span>
                    <span className="count">{String(type).toLowerCase()}</span>
                  </button>
                ))}
            </div>
          );
        })}
      </nav>
      <div className="sql-main">
        <div className="sql-editor">
          <textarea
            ref={editor}
            className="input mono"
            spellCheck={false}
            aria-label="SQL query"
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                e.preventDefault();
                run();
              }
            }}
          />
        </div>
        <div className="sql-actions">
          <select
            className="select"
            aria-label="Example queries"
            value=""
            onChange={(e) => {
              const example = exampleQueries.find((q) => q.label === e.target.value);
              if (example) setText(example.sql);
            }}
          >
            <option value="">Examples…</option>
            {exampleQueries.map((q) => (
              <option key={q.label} value={q.label}>
                {q.label}
              </option>
            ))}
          </select>
          <span className="muted small">Read-only · this crawl only · {shortcut} to run</span>
          <button
            type="button"
            className="btn btn-primary"
            disabled={isRunning || text.trim() === ""}
            onClick={run}
          >
            {isRunning ? "Running…" : "▶ Run"}
          </button>
        </div>
        {shown?.error != null && <pre className="sql-error">{shown.error}</pre>}
        {result && (
          <>
            <div className="muted small sql-status">{statusLine(result)}</div>
            <div className="table-scroll">
              <table className="table compact sql-table">
                <thead>
                  <tr>
                    {result.columns.map((column, index) => (
                      <th key={index}>{column}</th>
                    ))}
                  </tr>
                </thead>
                <tbody>
                  {result.rows.map((row, r) => (
                    <tr key={r}>
                      {row.map((value, c) => {
                        const cell = cellShown(value);
                        if (cell.kind === "null")
                          return (
                            <td key={c} className="muted">
                              ∅
                            </td>
                          );
                        return (
                          <td key={c} className={cell.kind === "number" ? "num" : undefined}>
                            {cell.text}
                          </td>
                        );
                      })}
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
