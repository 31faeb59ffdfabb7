// The Compare tab: the selected crawl against an earlier one.
// Not built yet: the frame mounts this slot with the values below.

import type { Crawl } from "../types";

export interface CompareViewProps {
  crawls: Crawl[];
  targetId: number;
  origin: string | undefined;
}

export function CompareView(_props: CompareViewProps) {
  return <div className="view-slot" data-view="compare" />;
}
