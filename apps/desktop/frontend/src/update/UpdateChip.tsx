// The sidebar's update box: announces an update, installs it on request (not
// while any crawl is live) and shows the download or its failure. Nothing is
// shown while the state is idle. Release notes are shown as plain text.

import type { UpdateState } from "./updater";

export interface UpdateChipProps {
  state: UpdateState;
  anyLive: boolean;
  onInstall: () => void;
  onDismiss: () => void;
}

export function downloadLabel(version: string, done: number, total: number | null): string {
  const percent = total ? ` ${Math.round((done / total) * 100)}%` : "";
  return `Downloading ${version}…${percent}`;
}

export function UpdateChip({ state, anyLive, onInstall, onDismiss }: UpdateChipProps) {
  if (state.stage === "idle") return null;
  return (
    <div className="update-chip" role="status">
      {state.stage === "available" && (
        <>
          <strong>Version {state.version} is ready</strong>
          {state.notes !== "" && <div className="muted update-notes">{state.notes}</div>}
          <button
            type="button"
            className="btn btn-primary"
            onClick={onInstall}
            disabled={anyLive}
            title={anyLive ? "Finish or pause the running crawl first" : undefined}
          >
            Update and restart
          </button>
        </>
      )}
      {state.stage === "downloading" && <span>{downloadLabel(state.version, state.done, state.total)}</span>}
      {state.stage === "error" && (
        <>
          <div className="form-error">{state.message}</div>
          <button type="button" className="link" onClick={onDismiss}>
            Dismiss
          </button>
        </>
      )}
    </div>
  );
}
