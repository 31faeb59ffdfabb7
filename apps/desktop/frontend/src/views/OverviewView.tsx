// The Overview tab of the selected crawl.
// Not built yet: the frame mounts this slot with the values below.

import type { Crawl } from "../types";

export interface OverviewViewProps {
  crawl: Crawl;
  isBaseline: boolean;
  onOpenFindings: () => void;
}

export function OverviewView(_props: OverviewViewProps) {
  return <div className="view-slot" data-view="overview" />;
}
