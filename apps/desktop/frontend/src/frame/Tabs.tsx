// The tab strip: Live (only while the project's crawl is live), Overview,
// URLs, Findings, Compare, SQL.

export type Tab = "live" | "overview" | "urls" | "findings" | "compare" | "sql";

const TABS: { id: Tab; label: string }[] = [
  { id: "live", label: "Live" },
  { id: "overview", label: "Overview" },
  { id: "urls", label: "URLs" },
  { id: "findings", label: "Findings" },
  { id: "compare", label: "Compare" },
  { id: "sql", label: "SQL" },
];

export interface TabsProps {
  current: Tab;
  live: boolean;
  onSelect: (tab: Tab) => void;
}

export function Tabs({ current, live, onSelect }: TabsProps) {
  return (
    <div className="tabs" role="tablist">
      {TABS.filter((t) => t.id !== "live" || live).map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          aria-selected={t.id === current}
          className={t.id === current ? "tab active" : "tab"}
          onClick={() => onSelect(t.id)}
        >
          {t.id === "live" && <span className="live-dot" />}
          {t.label}
        </button>
      ))}
    </div>
  );
}
