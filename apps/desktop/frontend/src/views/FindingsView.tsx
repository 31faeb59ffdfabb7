// The Findings tab: the project's findings rule by rule, with the rule help.
// Not built yet: the frame mounts this slot with the values below.

export interface FindingsViewProps {
  projectId: number;
  origin: string | undefined;
  latestCrawlId: number | null;
  selectedUrl: string | null;
  onSelectUrl: (url: string) => void;
}

export function FindingsView(_props: FindingsViewProps) {
  return <div className="view-slot" data-view="findings" />;
}
