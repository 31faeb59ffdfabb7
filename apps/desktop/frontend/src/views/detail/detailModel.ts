// What the resource detail panel reads of a `crawl_resource_detail` answer,
// and the rules that turn it into texts.

import { DASH, formatBytes, statusClass } from "../../format";
import { indexabilityLabel, plainText } from "../urls/columns";

export type Row = Record<string, unknown>;

export interface DetailIssue {
  rule: string;
  severity: string;
  element: string | null;
  detail: string | null;
}

export interface Inlink {
  from_url: string;
  kind: string;
  text: string | null;
}

export interface Outlink {
  to_url: string;
  kind: string;
  text: string | null;
  nofollow: boolean;
  to_internal: boolean;
}

export interface StructuredItem {
  format: string;
  types: string | null;
  error: string | null;
}

export interface ResourceDetailAnswer {
  resource: Row | null;
  issues: DetailIssue[];
  inlinks: Inlink[];
  outlinks: Outlink[];
  structured: StructuredItem[];
  render: Row | null;
}

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const record = (value: unknown): Row | null =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Row) : null;

/** The answer with every part in its expected shape (lists empty, objects null when absent). */
export function readDetail(answer: unknown): ResourceDetailAnswer {
  const a = record(answer) ?? {};
  return {
    resource: record(a.resource),
    issues: list(a.issues),
    inlinks: list(a.inlinks),
    outlinks: list(a.outlinks),
    structured: list(a.structured),
    render: record(a.render),
  };
}

export const detailFields: readonly { key: string; label: string; mono?: boolean }[] = [
  { key: "title", label: "Title" },
  { key: "meta_description", label: "Meta description" },
  { key: "h1", label: "H1" },
  { key: "h1_count", label: "H1 count" },
  { key: "h2_count", label: "H2 count" },
  { key: "word_count", label: "Words" },
  { key: "canonical", label: "Canonical", mono: true },
  { key: "meta_robots", label: "Meta robots" },
  { key: "x_robots_tag", label: "X-Robots-Tag" },
  { key: "redirect_to", label: "Redirects to", mono: true },
  { key: "depth", label: "Crawl depth" },
  { key: "ttfb_ms", label: "TTFB (ms)" },
  { key: "content_type", label: "Content type" },
  { key: "content_hash", label: "Content hash", mono: true },
  { key: "error", label: "Error" },
];

/** The page fields that have a value (0 counts; null, missing and the empty text do not). */
export function shownFields(resource: Row | null): { key: string; label: string; mono: boolean; text: string }[] {
  const r = resource ?? {};
  const shown = [];
  for (const f of detailFields) {
    const value = r[f.key];
    if (value === null || value === undefined || value === "") continue;
    shown.push({ key: f.key, label: f.label, mono: f.mono === true, text: plainText(value) });
  }
  return shown;
}

export interface Facts {
  status: string;
  statusClass: string;
  indexability: string;
  size: string;
  place: "Internal" | "External";
}

/** The facts line: status, indexability, size, internal or external. */
export function facts(resource: Row | null): Facts {
  const r = resource ?? {};
  const status = typeof r.status === "number" ? r.status : null;
  const indexability = r.indexability === null || r.indexability === undefined ? "indexable" : plainText(r.indexability);
  return {
    status: r.status === null || r.status === undefined ? DASH : plainText(r.status),
    statusClass: `status ${statusClass(status)}`,
    indexability: indexabilityLabel(indexability),
    size: typeof r.size_bytes === "number" ? formatBytes(r.size_bytes) : formatBytes(null),
    place: r.internal === true ? "Internal" : "External",
  };
}

/** Values compared as they come: a null and a missing value are equal; a number never equals a text. */
export function sameValue(a: unknown, b: unknown): boolean {
  const na = a === null || a === undefined;
  const nb = b === null || b === undefined;
  if (na || nb) return na && nb;
  return a === b;
}

/** A comparison value's text; null when it shows as the muted dash (null, missing or empty). */
export function comparisonText(value: unknown): string | null {
  if (value === null || value === undefined || value === "") return null;
  return plainText(value);
}

export interface ComparisonRow {
  label: string;
  raw: unknown;
  rendered: unknown;
  changed: boolean;
}

/** The five rows of the rendering comparison. */
export function comparisonRows(render: Row, resource: Row | null): ComparisonRow[] {
  const r = resource ?? {};
  const pairs: [string, unknown, unknown][] = [
    ["Title", render.raw_title, r.title],
    ["Canonical", render.raw_canonical, r.canonical],
    ["Meta robots", render.raw_meta_robots, r.meta_robots],
    ["H1", render.raw_h1, r.h1],
    ["Words", render.raw_word_count, render.rendered_word_count],
  ];
  return pairs.map(([label, raw, rendered]) => ({ label, raw, rendered, changed: !sameValue(raw, rendered) }));
}

/** A link row of the inlinks or outlinks tab: the URL it leads to. */
export interface LinkRow {
  url: string;
  kind: string;
  text: string;
}

export function inlinkRows(links: Inlink[]): LinkRow[] {
  return links.map((l) => ({ url: plainText(l.from_url), kind: plainText(l.kind), text: plainText(l.text) }));
}

export function outlinkRows(links: Outlink[]): LinkRow[] {
  return links.map((l) => ({ url: plainText(l.to_url), kind: plainText(l.kind), text: plainText(l.text) }));
}
