// The export dialog of the selected project and crawl.
// Not built yet: the frame mounts this slot with the values below.

import type { Crawl, Project } from "../types";

export interface ExportDialogProps {
  project: Project;
  crawl: Crawl | null;
  onClose: () => void;
}

export function ExportDialog(_props: ExportDialogProps) {
  return null;
}
