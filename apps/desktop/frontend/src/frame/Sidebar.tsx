// The sidebar: brand, the project list with its live dots, the new-project
// control, the update chip and the storage figure.

import type { ReactNode } from "react";
import iconUrl from "../assets/icon.png";
import { formatBytes } from "../format";
import type { Project, StorageUsage } from "../types";

export interface SidebarProps {
  projects: Project[];
  selectedId: number | null;
  liveProjects: ReadonlyMap<number, unknown>;
  onSelect: (id: number) => void;
  newProject: ReactNode;
  updateChip: ReactNode;
  storage: StorageUsage | null;
}

export function Sidebar({ projects, selectedId, liveProjects, onSelect, newProject, updateChip, storage }: SidebarProps) {
  return (
    <aside className="sidebar">
      <div className="brand">
        <img className="brand-mark" src={iconUrl} alt="" />
        <span>Marrowlark</span>
      </div>
      <div className="sidebar-label">Projects</div>
      <nav className="project-list">
        {projects.map((p) => (
          <button
            key={p.id}
            type="button"
            className={p.id === selectedId ? "project active" : "project"}
            title={p.start_url}
            onClick={() => onSelect(p.id)}
          >
            <span className={liveProjects.has(p.id) ? "dot dot-live" : "dot"} />
            <span className="project-name">{p.name}</span>
          </button>
        ))}
      </nav>
      {newProject}
      {updateChip}
      {storage && <StorageChip storage={storage} />}
    </aside>
  );
}

function StorageChip({ storage }: { storage: StorageUsage }) {
  const over = storage.bytes > storage.warn_bytes;
  return (
    <div
      className={over ? "storage storage-warn" : "storage"}
      title="Disk used by crawl data. Lower 'Keep the last … crawls' in crawl settings to use less."
    >
      Crawl data: {formatBytes(storage.bytes)}
      {over && " — running out of room? Keep fewer crawls."}
    </div>
  );
}
