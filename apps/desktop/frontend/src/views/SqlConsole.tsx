// The SQL tab: read-only queries over the selected crawl.
// Not built yet: the frame mounts this slot with the values below.

export interface SqlConsoleProps {
  crawlId: number;
}

export function SqlConsole(_props: SqlConsoleProps) {
  return <div className="view-slot" data-view="sql" />;
}
