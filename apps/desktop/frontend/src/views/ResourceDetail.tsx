// The detail panel of the selected URL, beside the view.
// Not built yet: the frame mounts this slot with the values below.

export interface ResourceDetailProps {
  crawlId: number;
  url: string;
  onClose: () => void;
  onSelectUrl: (url: string) => void;
}

export function ResourceDetail(_props: ResourceDetailProps) {
  return null;
}
