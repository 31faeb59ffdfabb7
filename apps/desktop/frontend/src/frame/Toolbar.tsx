// The toolbar of the selected project: its name and start URL, the crawl
// select, pinning, export, settings, and the crawl controls (Pause and Stop
// while a crawl is live; Finish and Resume for a paused one; else Crawl).

import { formatCount, formatDate } from "../format";
import { DownloadIcon, GearIcon, PauseIcon, PinIcon, PlayIcon, StopIcon } from "../icons";
import type { Crawl, Project } from "../types";

export interface ToolbarProps {
  project: Project;
  viewable: Crawl[];
  selectedCrawl: Crawl | undefined;
  live: boolean;
  paused: Crawl | undefined;
  onSelectCrawl: (id: number) => void;
  onTogglePin: () => void;
  onExport: () => void;
  onSettings: () => void;
  onStart: () => void;
  onPause: () => void;
  onStop: () => void;
  onResume: (crawl: Crawl, finish: boolean) => void;
}

export function crawlOptionLabel(crawl: Crawl, isBaseline: boolean): string {
  let label = `Crawl #${crawl.number} · ${formatDate(crawl.started_at)} · ${formatCount(crawl.crawled)} URLs`;
  if (isBaseline) label += " · Baseline";
  if (crawl.pinned) label += " · Pinned";
  if (crawl.outcome !== "completed") label += ` · ${crawl.outcome}`;
  return label;
}

export function Toolbar(props: ToolbarProps) {
  const { project, viewable, selectedCrawl, live, paused } = props;
  const baseline = viewable[viewable.length - 1];
  return (
    <header className="toolbar">
      <div className="toolbar-title">
        <h1>{project.name}</h1>
        <span className="muted">{project.start_url}</span>
      </div>
      <select
        className="select"
        aria-label="Crawl"
        title={selectedCrawl ? crawlOptionLabel(selectedCrawl, selectedCrawl === baseline) : undefined}
        disabled={viewable.length === 0}
        value={selectedCrawl ? String(selectedCrawl.id) : ""}
        onChange={(e) => props.onSelectCrawl(Number(e.target.value))}
      >
        {viewable.length === 0 ? (
          <option value="">No crawls yet</option>
        ) : (
          <>
            {!selectedCrawl && <option value="" disabled hidden />}
            {viewable.map((c) => (
              <option key={c.id} value={String(c.id)}>
                {crawlOptionLabel(c, c === baseline)}
              </option>
            ))}
          </>
        )}
      </select>
      {selectedCrawl && (
        <button
          type="button"
          className={selectedCrawl.pinned ? "icon-btn pin active" : "icon-btn pin"}
          aria-pressed={selectedCrawl.pinned}
          aria-label={selectedCrawl.pinned ? "Unpin crawl" : "Pin crawl"}
          title={selectedCrawl.pinned ? "Unpin: allow this crawl to be cleaned up" : "Pin: never clean up this crawl"}
          onClick={props.onTogglePin}
        >
          <PinIcon size={15} filled={selectedCrawl.pinned} />
        </button>
      )}
      <span className="toolbar-sep" />
      <button type="button" className="btn btn-ghost btn-icon-label" title="Export" onClick={props.onExport}>
        <DownloadIcon />
        Export
      </button>
      <button
        type="button"
        className="icon-btn"
        title="Crawl settings"
        aria-label="Crawl settings"
        onClick={props.onSettings}
      >
        <GearIcon size={18} />
      </button>
      <span className="toolbar-sep" />
      {live ? (
        <>
          <button type="button" className="btn" title="Pause; resume later, even after quitting" onClick={props.onPause}>
            <PauseIcon size={12} />
            Pause
          </button>
          <button type="button" className="btn" title="Finish now with what was crawled" onClick={props.onStop}>
            <StopIcon size={12} />
            Stop
          </button>
        </>
      ) : paused ? (
        <>
          <span className="muted paused-note">
            Crawl #{paused.number} paused · {formatCount(paused.crawled)} URLs
          </span>
          <button
            type="button"
            className="btn"
            title="Evaluate what was crawled so far"
            onClick={() => props.onResume(paused, true)}
          >
            Finish
          </button>
          <button type="button" className="btn btn-primary" onClick={() => props.onResume(paused, false)}>
            <PlayIcon size={12} />
            Resume
          </button>
        </>
      ) : (
        <button type="button" className="btn btn-primary" onClick={props.onStart}>
          <PlayIcon size={12} />
          Crawl
        </button>
      )}
    </header>
  );
}
