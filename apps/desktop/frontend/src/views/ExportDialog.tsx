// The export dialog: one dataset of the selected crawl, or the project's
// findings, written to a file the user picks in the native save dialog (CSV,
// Excel or Parquet), or an XML sitemap of the crawl's indexable pages. It
// stays open after an export, so several can be made in a row.

import { useState } from "react";
import { commands, errorText, invoke } from "../bridge";
import type { Crawl, Project } from "../types";
import {
  datasetById,
  exportDatasets,
  exportFormats,
  findingsReport,
  needsCrawl,
  rowsReport,
  type SaveDialogOptions,
  saveDialogOptions,
  sitemapReport,
} from "./export/model";
import { Overlay } from "./Overlay";

export interface ExportDialogProps {
  project: Project;
  crawl: Crawl | null;
  onClose: () => void;
}

/** The shell's save dialog: the chosen path, or null when the user cancels. */
function chooseFile(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options });
}

export function ExportDialog({ project, crawl, onClose }: ExportDialogProps) {
  const [datasetId, setDatasetId] = useState(() => (crawl ? "urls" : "findings"));
  const [format, setFormat] = useState("csv");
  const [busy, setBusy] = useState(false);
  const [ok, setOk] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const dataset = datasetById(datasetId);
  const missingCrawl = needsCrawl(dataset) && !crawl;

  const run = async () => {
    setOk(null);
    setError(null);
    const crawlId = crawl?.id ?? null;
    let path: string | null;
    try {
      path = await chooseFile(saveDialogOptions(project.name, dataset.id, format, crawlId));
    } catch (e) {
      setError(errorText(e));
      return;
    }
    if (path === null || path === undefined) return;
    setBusy(true);
    try {
      if (dataset.scope === "sitemap" && crawlId !== null) {
        const [urls, files] = await commands.generateSitemap<[number, number]>(crawlId, path);
        setOk(sitemapReport(urls, files));
      } else if (dataset.scope === "project") {
        setOk(findingsReport(await commands.exportFindings<number>(project.id, format, path)));
      } else if (crawlId !== null) {
        setOk(rowsReport(await commands.exportCrawl<number>(crawlId, dataset.id, format, path)));
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Overlay className="overlay overlay-center" onClose={onClose}>
      <div className="modal export-dialog" role="dialog" aria-modal="true" aria-label="Export">
        <div className="settings-head">
          <h2>Export</h2>
          <button type="button" className="icon-btn" aria-label="Close" title="Close" onClick={onClose}>
            ✕
          </button>
        </div>

        <div className="settings-body">
          <div className="options">
            {exportDatasets.map((d) => {
              const disabled = d.scope !== "project" && !crawl;
              let className = "option";
              if (d.id === dataset.id) className += " active";
              if (disabled) className += " disabled";
              return (
                <label key={d.id} className={className}>
                  <input
                    type="radio"
                    name="dataset"
                    value={d.id}
                    checked={d.id === dataset.id}
                    disabled={disabled}
                    onChange={() => setDatasetId(d.id)}
                  />
                  <span className="option-text">
                    <strong>{d.label}</strong>
                    <span className="muted small">{d.hint}</span>
                  </span>
                </label>
              );
            })}
          </div>

          {dataset.scope !== "sitemap" && (
            <div className="field">
              <span className="muted small">Format</span>
              <div className="segmented">
                {exportFormats.map((f) => (
                  <button
                    key={f.id}
                    type="button"
                    className={f.id === format ? "active" : undefined}
                    onClick={() => setFormat(f.id)}
                  >
                    {f.label}
                  </button>
                ))}
              </div>
            </div>
          )}

          {needsCrawl(dataset) && crawl && <p className="muted small">From crawl #{crawl.number}.</p>}
          {ok !== null && <p className="export-ok">{ok}</p>}
          {error !== null && <p className="form-error">{error}</p>}
        </div>

        <div className="settings-foot">
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            Close
          </button>
          <button type="button" className="btn btn-primary" disabled={busy || missingCrawl} onClick={() => void run()}>
            {busy ? "Exporting…" : "Export…"}
          </button>
        </div>
      </div>
    </Overlay>
  );
}
