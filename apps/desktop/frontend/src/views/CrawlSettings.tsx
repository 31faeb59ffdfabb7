// The crawl settings drawer of the selected project.
// Not built yet: the frame mounts this slot with the values below.

import type { Project } from "../types";

export interface CrawlSettingsProps {
  project: Project;
  running: boolean;
  onClose: () => void;
  onSaved: (project: Project) => void;
  onDeleted: () => void;
}

export function CrawlSettings(_props: CrawlSettingsProps) {
  return null;
}
