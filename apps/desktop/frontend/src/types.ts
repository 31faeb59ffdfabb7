// The records the application answers and sends, as the front end reads them.
// Keys are the application's own (snake_case); nothing here is converted.

export interface Project {
  id: number;
  name: string;
  start_url: string;
  config_json: string;
  keep_crawls: number;
}

export type CrawlOutcome = "running" | "paused" | "completed" | "stopped" | "failed";

export interface CrawlSummary {
  url_limit_reached: boolean;
  internal_urls: number;
  critical: number;
  warning: number;
  notice: number;
  findings_new: number;
  findings_fixed: number;
  findings_regressed: number;
}

export interface Crawl {
  id: number;
  project_id: number;
  number: number;
  started_at: number;
  finished_at: number | null;
  outcome: CrawlOutcome;
  crawled: number;
  errors: number;
  pinned: boolean;
  data_deleted: boolean;
  summary: CrawlSummary | null;
}

export type FetchOutcome = "fetched" | "error" | "blocked_by_robots";

export interface RecentFetch {
  url: string;
  internal: boolean;
  status: number | null;
  outcome: FetchOutcome;
  content_type: string | null;
  title: string | null;
  ttfb_ms: number | null;
  size_bytes: number | null;
}

export interface StatusCounts {
  s2xx: number;
  s3xx: number;
  s4xx: number;
  s5xx: number;
  failed: number;
}

export interface CrawlProgress {
  crawled: number;
  pending: number;
  internal_discovered: number;
  errors: number;
  retries: number;
  traps_skipped: number;
  elapsed_ms: number;
  statuses: StatusCounts;
  recent: RecentFetch[];
}

export interface CrawlProgressEvent {
  crawl_id: number;
  project_id: number;
  progress: CrawlProgress;
}

export interface CrawlFinishedEvent {
  crawl_id: number;
  project_id: number;
  outcome: CrawlOutcome;
  // Only when a resumed run could not go on and left the crawl paused.
  error?: string;
}

export interface ChromiumProgressEvent {
  done: number;
  /** The archive's declared length, or null when the server declares none. */
  total: number | null;
}

export interface StorageUsage {
  bytes: number;
  warn_bytes: number;
}

export interface ChromiumStatus {
  installed: boolean;
  version: string;
  supported: boolean;
}

export type FindingFilter = "open" | "fixed" | "dismissed" | "all";

export interface RuleEntry {
  id: string;
  name: string;
  severity: string;
  findings: number;
  urls: number;
  new: number;
  top_priority: number;
}

export interface Finding {
  id: number;
  rule: string;
  severity: string;
  url: string;
  element: string;
  status: string;
  first_seen_crawl: number;
  last_seen_crawl: number;
  status_crawl: number | null;
  note: string | null;
  importance: number;
  priority: number;
  path_pattern: string;
  group_size: number;
  group_priority: number;
}

export interface Page<Row> {
  total: number;
  rows: Row[];
}

export interface RuleDoc {
  id: string;
  title: string;
  severity: string;
  category: string;
  summary: string;
  sections: { heading: string; body: string }[];
}
