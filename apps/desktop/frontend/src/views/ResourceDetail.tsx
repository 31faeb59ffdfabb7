// The detail panel of the selected URL, beside the view: its response facts,
// issues, the raw-versus-rendered comparison, structured data, page fields,
// and the pages linking to it and that it links to. A linked URL selects
// that URL, so the link graph can be walked from panel to panel.
//
// The detail is filed under the crawl and URL it was asked for, and the rule
// names under the crawl: an answer for an earlier selection never shows. A
// failed detail shows its error text in the body. Crawled text is shown as
// text only; no crawled URL becomes a link target.

import { useEffect, useState } from "react";
import { commands, errorText } from "../bridge";
import { formatCount } from "../format";
import {
  comparisonRows,
  comparisonText,
  facts,
  inlinkRows,
  type LinkRow,
  outlinkRows,
  readDetail,
  type ResourceDetailAnswer,
  shownFields,
} from "./detail/detailModel";
import "./detail/detail.css";

export interface ResourceDetailProps {
  crawlId: number;
  url: string;
  onClose: () => void;
  onSelectUrl: (url: string) => void;
}

type DetailTab = "details" | "inlinks" | "outlinks";

type Loaded = { key: string; detail: ResourceDetailAnswer } | { key: string; error: string };

export function ResourceDetail({ crawlId, url, onClose, onSelectUrl }: ResourceDetailProps) {
  const [tab, setTab] = useState<DetailTab>("details");
  const [ruleNames, setRuleNames] = useState<ReadonlyMap<string, string>>(new Map());
  const [loaded, setLoaded] = useState<Loaded | null>(null);

  // Rule names, once per crawl; a failure keeps the names there were.
  useEffect(() => {
    let current = true;
    commands.issues<unknown>(crawlId).then(
      (entries) => {
        if (!current || !Array.isArray(entries)) return;
        const names = new Map<string, string>();
        for (const e of entries as { id?: unknown; name?: unknown }[]) {
          if (typeof e?.id === "string" && typeof e.name === "string") names.set(e.id, e.name);
        }
        setRuleNames(names);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [crawlId]);

  const key = `${crawlId}\0${url}`;
  useEffect(() => {
    let current = true;
    commands.resourceDetail<unknown>(crawlId, url).then(
      (answer) => current && setLoaded({ key, detail: readDetail(answer) }),
      (error: unknown) => current && setLoaded({ key, error: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, [crawlId, url, key]);

  const state = loaded !== null && loaded.key === key ? loaded : null;
  const detail = state !== null && "detail" in state ? state.detail : null;
  const failure = state !== null && "error" in state ? state.error : null;

  const tabs: { id: DetailTab; label: string }[] = [
    { id: "details", label: "Details" },
    { id: "inlinks", label: `Inlinks ${detail ? formatCount(detail.inlinks.length) : ""}` },
    { id: "outlinks", label: `Outlinks ${detail ? formatCount(detail.outlinks.length) : ""}` },
  ];

  let body;
  if (failure !== null) body = <div className="form-error detail-error">{failure}</div>;
  else if (detail === null) body = <div className="muted detail-loading">Loading…</div>;
  else if (tab === "details") body = <DetailsTab detail={detail} ruleNames={ruleNames} />;
  else {
    body = (
      <LinkTable
        rows={tab === "inlinks" ? inlinkRows(detail.inlinks) : outlinkRows(detail.outlinks)}
        onSelect={onSelectUrl}
      />
    );
  }

  const f = detail ? facts(detail.resource) : null;
  return (
    <aside className="detail resource-detail" aria-label="URL details">
      <div className="detail-head">
        <div className="detail-url mono selectable" title={url}>
          {url}
        </div>
        <button type="button" className="icon-btn" aria-label="Close" title="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      {f && (
        <div className="detail-facts">
          <span className={f.statusClass}>{f.status}</span>
          <span>{f.indexability}</span>
          <span>{f.size}</span>
          <span>{f.place}</span>
        </div>
      )}
      <div className="tabs detail-tabs" role="tablist">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={t.id === tab}
            className={t.id === tab ? "tab active" : "tab"}
            onClick={() => setTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div className="detail-body">{body}</div>
    </aside>
  );
}

function DetailsTab({ detail, ruleNames }: { detail: ResourceDetailAnswer; ruleNames: ReadonlyMap<string, string> }) {
  const { issues, render, structured, resource } = detail;
  const fields = shownFields(resource);
  return (
    <>
      {issues.length > 0 && (
        <section className="detail-section detail-issues">
          {issues.map((issue, i) => (
            <div className="detail-issue" key={i}>
              <span className={`sev-dot sev-${String(issue.severity)}`} />
              <div className="detail-issue-text">
                <div>{ruleNames.get(issue.rule) ?? String(issue.rule)}</div>
                {issue.element ? <div className="mono detail-break selectable">{String(issue.element)}</div> : null}
                {issue.detail ? <div className="muted small selectable">{String(issue.detail)}</div> : null}
              </div>
            </div>
          ))}
        </section>
      )}
      {render !== null && (
        <section className="detail-section detail-render">
          <h3>JavaScript rendering</h3>
          {render.error !== null && render.error !== undefined && render.error !== "" ? (
            <div className="detail-render-error">
              <span className="sev-dot sev-warning" />
              <span>Couldn't render: {String(render.error)}</span>
            </div>
          ) : (
            <>
              <table className="table table-fixed detail-compare">
                <thead>
                  <tr>
                    <th />
                    <th>Without JS</th>
                    <th>Rendered</th>
                  </tr>
                </thead>
                <tbody>
                  {comparisonRows(render, resource).map((row) => (
                    <tr key={row.label} className={row.changed ? "changed" : undefined}>
                      <td>{row.label}</td>
                      <ComparisonCell value={row.raw} />
                      <ComparisonCell value={row.rendered} />
                    </tr>
                  ))}
                </tbody>
              </table>
              {typeof render.js_only_links === "number" && render.js_only_links > 0 && (
                <div className="small detail-js-links">
                  {render.js_only_links} links only exist after JavaScript.
                </div>
              )}
            </>
          )}
        </section>
      )}
      {structured.length > 0 && (
        <section className="detail-section detail-structured">
          <h3>Structured data</h3>
          {structured.map((item, i) => (
            <div className="detail-structured-item" key={i}>
              <div>
                <span className={item.error ? "sev-dot sev-warning" : "sev-dot sev-pass"} />
                <span className="mono">{String(item.format)}</span>
                {item.types ? ` · ${String(item.types)}` : null}
              </div>
              {item.error ? <div className="muted small detail-break selectable">{String(item.error)}</div> : null}
            </div>
          ))}
        </section>
      )}
      {fields.length > 0 && (
        <dl className="detail-section detail-fields">
          {fields.map((field) => (
            <div key={field.key} className="detail-field">
              <dt className="muted small">{field.label}</dt>
              <dd className={field.mono ? "mono detail-break selectable" : "selectable"}>{field.text}</dd>
            </div>
          ))}
        </dl>
      )}
    </>
  );
}

function ComparisonCell({ value }: { value: unknown }) {
  const text = comparisonText(value);
  return <td>{text === null ? <span className="muted">—</span> : text}</td>;
}

function LinkTable({ rows, onSelect }: { rows: LinkRow[]; onSelect: (url: string) => void }) {
  return (
    <table className="table table-fixed detail-links">
      <tbody>
        {rows.map((row, i) => (
          <tr key={i} onClick={() => onSelect(row.url)}>
            <td className="detail-link-kind muted">{row.kind}</td>
            <td>
              <div className="mono detail-break">{row.url}</div>
              {row.text !== "" && <div className="muted small">{row.text}</div>}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
