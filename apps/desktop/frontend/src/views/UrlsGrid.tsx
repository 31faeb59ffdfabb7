// The URLs tab: every URL of the selected crawl.
// Not built yet: the frame mounts this slot with the values below.

export interface UrlsGridProps {
  crawlId: number;
  selectedUrl: string | null;
  onSelectUrl: (url: string) => void;
}

export function UrlsGrid(_props: UrlsGridProps) {
  return <div className="view-slot" data-view="urls" />;
}
