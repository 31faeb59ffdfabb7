// Formatters and small rules every view shares. Numbers and dates follow the
// system locale; "–" (an en dash) stands for a missing value.

export const DASH = "–";

// One formatter each, made once: toLocaleString makes a new one on every
// call, which some engines pay for in full each time (the live view formats
// hundreds of numbers a second). Same output as toLocaleString.
const counts = new Intl.NumberFormat();
const dates = new Intl.DateTimeFormat(undefined, {
  day: "numeric",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
});

export function formatCount(n: number | null | undefined): string {
  return n === null || n === undefined ? DASH : counts.format(n);
}

export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return DASH;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function formatDate(ms: number): string {
  return dates.format(new Date(ms));
}

/** 59s, 1m 0s, 62m 5s: hours are not split off. */
export function formatDuration(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${s % 60}s`;
}

/** URLs per second over the crawl time, never dividing by less than a second. */
export function formatRate(crawled: number, elapsedMs: number): string {
  return (crawled / Math.max(elapsedMs / 1000, 1)).toFixed(1);
}

export function statusClass(status: number | null | undefined): string {
  if (status === null || status === undefined) return "status-none";
  if (status < 300) return "status-2xx";
  if (status < 400) return "status-3xx";
  if (status < 500) return "status-4xx";
  return "status-5xx";
}

export const indexabilityLabels: Readonly<Record<string, string>> = {
  indexable: "Indexable",
  non_200: "Non-200",
  not_html: "Not HTML",
  noindex: "Noindex",
  canonicalised: "Canonicalised",
  blocked_by_robots: "Blocked by robots.txt",
  no_response: "No response",
};

/**
 * The URL without the origin when it lies on it: "/" for the origin itself.
 * Only a whole origin counts: what follows must be empty or start a path,
 * query or fragment, so https://example.com.evil.test/x stays as it is.
 */
export function relativeToOrigin(url: string, origin?: string | null): string {
  if (!origin || !url.startsWith(origin)) return url;
  const rest = url.slice(origin.length);
  if (rest === "") return "/";
  return rest.startsWith("/") || rest.startsWith("?") || rest.startsWith("#") ? rest : url;
}

/** Scheme, host and any explicit port of an absolute URL; undefined otherwise. */
export function originOf(text: string): string | undefined {
  try {
    const origin = new URL(text).origin;
    return origin === "null" ? undefined : origin;
  } catch {
    return undefined;
  }
}

// A pasted address often lands after the field's "https://", white space and
// all: leading http(s) schemes followed by another address's scheme give way
// to it. A scheme is letters, digits, "+", "-" or "." after a letter, then ":".
const LEADING_SCHEMES = /^(?:https?:\/\/\s*)+(?=[a-z][a-z0-9+.-]*:\/\/)/i;
const SCHEME = /^https?:\/\//i;
// Another scheme: one followed by "//" (ftp://, file:///), or by anything but
// a port number, so "localhost:8080/x" stays a host and port while
// "mailto:a@b.test" is a scheme.
const OTHER_SCHEME = /^[a-z][a-z0-9+.-]*:(?:\/\/|(?!\d*(?:[/?#]|$)))/i;

/** A typed start URL whose scheme is not http or https; its message says so. */
export class StartUrlError extends Error {}

/**
 * The start URL a typed text stands for, or "" when there is nothing to
 * submit. Throws a `StartUrlError` when the text names a scheme other than
 * http or https, since only those can be crawled.
 */
export function normalizeStartUrl(typed: string): string {
  let text = typed.trim().replace(LEADING_SCHEMES, "");
  if (!SCHEME.test(text)) {
    const other = OTHER_SCHEME.exec(text);
    if (other) {
      throw new StartUrlError(`Only http:// and https:// addresses can be crawled, not ${other[0].toLowerCase()} ones.`);
    }
    text = "https://" + text.replace(/^\/+/, "");
  }
  const scheme = SCHEME.exec(text)![0];
  const after = text.slice(scheme.length).trimStart();
  const end = after.search(/[/?#]/);
  const host = end < 0 ? after : after.slice(0, end);
  if (host === "") return "";
  return scheme.toLowerCase() + host.toLowerCase() + after.slice(host.length);
}
