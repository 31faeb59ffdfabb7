// What the crawl settings drawer edits and how: the presets and options it
// offers, the text and number conversions of its fields, and the settings
// record it sends on Save. The drawer checks nothing itself: the application
// validates the record when it is saved and answers with its message.

/** The crawl settings as stored with the project: every key kept, known or not. */
export type EditConfig = Record<string, unknown>;

export interface ExtractorRow {
  name: string;
  kind: string;
  expr: string;
  attr: string | null;
  [key: string]: unknown;
}

/** The crawler's information page, as in a new project's user agent. */
export const BOT_INFO_URL = "https://marrowlark.app/bot";
const GOOGLEBOT_INFO_URL = "http://www.google.com/bot.html";
const CHROME_VERSION = "131.0.0.0";
const GOOGLEBOT_HINT = "Some sites block requests that claim to be Googlebot but don't come from Google.";

export interface UserAgentPreset {
  id: string;
  label: string;
  userAgent: string;
  robotsAgent: string;
  hint: string | null;
}

export const userAgentPresets: readonly UserAgentPreset[] = [
  {
    id: "marrowlark",
    label: "Marrowlark",
    userAgent: `Mozilla/5.0 (compatible; MarrowlarkBot/0.1; +${BOT_INFO_URL})`,
    robotsAgent: "MarrowlarkBot",
    hint: null,
  },
  {
    id: "googlebot-mobile",
    label: "Googlebot smartphone",
    userAgent:
      "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) " +
      `Chrome/${CHROME_VERSION} Mobile Safari/537.36 (compatible; Googlebot/2.1; +${GOOGLEBOT_INFO_URL})`,
    robotsAgent: "Googlebot",
    hint: GOOGLEBOT_HINT,
  },
  {
    id: "googlebot-desktop",
    label: "Googlebot desktop",
    userAgent:
      `Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; +${GOOGLEBOT_INFO_URL}) ` +
      `Chrome/${CHROME_VERSION} Safari/537.36`,
    robotsAgent: "Googlebot",
    hint: GOOGLEBOT_HINT,
  },
  {
    id: "chrome",
    label: "Chrome (desktop)",
    userAgent: `Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/${CHROME_VERSION} Safari/537.36`,
    // The crawler's own token: robots.txt rules for browsers do not exist.
    robotsAgent: "MarrowlarkBot",
    hint: null,
  },
];

export interface SpeedPreset {
  id: string;
  label: string;
  concurrency: number;
  maxRps: number;
  hint: string;
}

export const speedPresets: readonly SpeedPreset[] = [
  { id: "polite", label: "Polite", concurrency: 5, maxRps: 5, hint: "Safe for any site." },
  {
    id: "fast",
    label: "My own site",
    concurrency: 10,
    maxRps: 20,
    hint: "Only for sites you run — this can load small servers.",
  },
];

export const scopeOptions: readonly { value: string; label: string; hint: string }[] = [
  { value: "domain", label: "Whole domain", hint: "Including all subdomains, e.g. blog.example.com." },
  { value: "subdomain", label: "This subdomain", hint: "Only the start URL's host (www. is ignored)." },
  { value: "subfolder", label: "This folder", hint: "Only URLs under the start URL's folder, e.g. /nl/." },
];

export const MAX_EXTRACTORS = 20;

/** The lines of a text area: trimmed, blank ones dropped, order and repeats kept. */
export function splitLines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

/** The user-agent preset whose string is in force: an exact match, else the crawler's own by its token, else "custom". */
export function userAgentPresetInForce(userAgent: unknown): string {
  const text = typeof userAgent === "string" ? userAgent : "";
  const exact = userAgentPresets.find((p) => p.userAgent === text);
  if (exact) return exact.id;
  return text.includes("MarrowlarkBot") ? "marrowlark" : "custom";
}

/** The speed preset whose parallel requests and rate are both in force, else "custom". */
export function speedPresetInForce(config: EditConfig): string {
  return (
    speedPresets.find((p) => config.concurrency === p.concurrency && config.max_rps === p.maxRps)?.id ?? "custom"
  );
}

/** A number field's text as a setting: whole, not negative; 0 when empty or not a number. */
export function toCount(text: string): number {
  const n = text.trim() === "" ? NaN : Number(text);
  if (!Number.isFinite(n)) return 0;
  return Math.max(0, Math.floor(n));
}

/** The keep field's text as a crawl count: whole, at least 1; 1 when empty, 0 or not a number. */
export function toKeep(text: string): number {
  const n = text.trim() === "" ? NaN : Number(text);
  if (!Number.isFinite(n) || n === 0) return 1;
  return Math.max(1, Math.floor(n));
}

/** The settings as the project holds them; anything but a JSON object reads as empty. */
export function parseConfig(configJson: string): EditConfig {
  try {
    const value: unknown = JSON.parse(configJson);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as EditConfig) : {};
  } catch {
    return {};
  }
}

function textList(value: unknown): string {
  return Array.isArray(value) ? value.map((v) => String(v)).join("\n") : "";
}

function extractorRows(value: unknown): ExtractorRow[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v))
    .map((v) => ({
      ...v,
      name: typeof v.name === "string" ? v.name : "",
      kind: typeof v.kind === "string" ? v.kind : "css",
      expr: typeof v.expr === "string" ? v.expr : "",
      attr: typeof v.attr === "string" ? v.attr : null,
    }));
}

/** The drawer's edit state, taken once from the project when it opens. */
export interface EditState {
  name: string;
  config: EditConfig;
  keep: number;
  extractors: ExtractorRow[];
  include: string;
  exclude: string;
  sitemaps: string;
}

export function editStateOf(project: { name: string; config_json: string; keep_crawls: number }): EditState {
  const config = parseConfig(project.config_json);
  return {
    name: project.name,
    config,
    keep: project.keep_crawls,
    extractors: extractorRows(config.extractors),
    include: textList(config.include),
    exclude: textList(config.exclude),
    sitemaps: textList(config.sitemaps),
  };
}

/** The settings Save sends: the edited record, every other key as it was. */
export function configToSave(edit: EditState): EditConfig {
  return {
    ...edit.config,
    use_sitemaps: edit.config.use_sitemaps ?? true,
    sitemaps: splitLines(edit.sitemaps),
    include: splitLines(edit.include),
    exclude: splitLines(edit.exclude),
    extractors: edit.extractors,
  };
}

export function newExtractor(): ExtractorRow {
  return { name: "", kind: "css", expr: "", attr: null };
}

export interface DownloadProgress {
  done: number;
  total: number | null;
}

const MB = 1048576;

function knownTotal(progress: DownloadProgress): number | null {
  return typeof progress.total === "number" && progress.total > 0 ? progress.total : null;
}

/** The width of the download bar: the share received when the size is known, else a sliver. */
export function progressWidth(progress: DownloadProgress): string {
  const total = knownTotal(progress);
  if (total === null) return "5%";
  return `${Math.min(100, (progress.done / total) * 100)}%`;
}

export function progressText(version: string, progress: DownloadProgress): string {
  const total = knownTotal(progress);
  const amount = total === null ? `${Math.round(progress.done / MB)}` : `${Math.round(progress.done / MB)} / ${Math.round(total / MB)}`;
  return `Downloading Chromium ${version} · ${amount} MB`;
}
