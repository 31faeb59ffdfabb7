// What the URLs grid offers: resource types, column presets, cell texts, the
// sort cycle of the column headers and the entries of the type list.

import { DASH, formatBytes, formatCount, indexabilityLabels, statusClass } from "../../format";

export type GridView = "internal" | "external" | "all";

export const viewOptions: readonly { id: GridView; label: string }[] = [
  { id: "internal", label: "Internal" },
  { id: "external", label: "External" },
  { id: "all", label: "All" },
];

export const kindOptions: readonly { id: string; label: string }[] = [
  { id: "html", label: "HTML" },
  { id: "js", label: "JavaScript" },
  { id: "css", label: "CSS" },
  { id: "image", label: "Images" },
  { id: "pdf", label: "PDF" },
  { id: "font", label: "Fonts" },
  { id: "other", label: "Other" },
];

export type CellFormat = "status" | "indexability" | "bytes";

export interface Column {
  key: string;
  label: string;
  width: number;
  right?: boolean;
  format?: CellFormat;
}

export const urlColumn: Column = { key: "url", label: "URL", width: 420 };

export const CUSTOM_EXTRACTION = "Custom extraction";

const statusColumn: Column = { key: "status", label: "Status", width: 70, format: "status" };

export const columnPresets: readonly { name: string; columns: readonly Column[] }[] = [
  {
    name: "SEO basics",
    columns: [
      statusColumn,
      { key: "indexability", label: "Indexability", width: 130, format: "indexability" },
      { key: "title", label: "Title", width: 300 },
      { key: "meta_description", label: "Meta description", width: 300 },
      { key: "h1", label: "H1", width: 220 },
      { key: "word_count", label: "Words", width: 80, right: true },
    ],
  },
  {
    name: "Structure",
    columns: [
      statusColumn,
      { key: "depth", label: "Depth", width: 70, right: true },
      { key: "inlinks", label: "Inlinks", width: 80, right: true },
      { key: "importance", label: "Importance", width: 100, right: true },
      { key: "canonical", label: "Canonical", width: 320 },
      { key: "redirect_to", label: "Redirects to", width: 320 },
    ],
  },
  {
    name: "Performance",
    columns: [
      statusColumn,
      { key: "ttfb_ms", label: "TTFB (ms)", width: 100, right: true },
      { key: "size_bytes", label: "Size", width: 100, right: true, format: "bytes" },
      { key: "content_type", label: "Content type", width: 240 },
      { key: "outcome", label: "Outcome", width: 140 },
    ],
  },
];

/** The preset names offered: the fixed presets, and "Custom extraction" when the crawl has extractors. */
export function presetNames(extractors: readonly string[]): string[] {
  const names = columnPresets.map((p) => p.name);
  if (extractors.length > 0) names.push(CUSTOM_EXTRACTION);
  return names;
}

export interface PresetChoice {
  /** The columns shown, the URL column first. */
  columns: Column[];
  /** The extractor names sent with each page request. */
  extract: string[];
}

/**
 * The columns and extraction list of the chosen preset. A preset that is not
 * on offer (extraction chosen, then a crawl without extractors) shows the
 * first preset's columns and sends no names.
 */
export function presetChoice(preset: string, extractors: readonly string[]): PresetChoice {
  if (preset === CUSTOM_EXTRACTION && extractors.length > 0) {
    return {
      columns: [urlColumn, ...extractors.map((name, i) => ({ key: `x${i}`, label: name, width: 260 }))],
      extract: [...extractors],
    };
  }
  const fixed = columnPresets.find((p) => p.name === preset) ?? columnPresets[0];
  return { columns: [urlColumn, ...fixed.columns], extract: [] };
}

export interface Sort {
  key: string;
  desc: boolean;
}

/** A header click: a new column sorts ascending; the sort column flips from ascending to descending and back. */
export function nextSort(sort: Sort, key: string): Sort {
  return { key, desc: sort.key === key && !sort.desc };
}

/** A header's text: its label, with the direction on the sort column. */
export function headerText(column: Column, sort: Sort): string {
  if (column.key !== sort.key) return column.label;
  return column.label + (sort.desc ? " ↓" : " ↑");
}

export interface KindEntry {
  value: string;
  label: string;
}

/**
 * The type list: all types with the sum of the counts, then each type in
 * order that has URLs in the view or is the current type (with 0 when it has
 * none).
 */
export function kindEntries(counts: ReadonlyMap<string, number>, current: string): KindEntry[] {
  let all = 0;
  for (const n of counts.values()) all += n;
  const entries: KindEntry[] = [{ value: "", label: `All types (${formatCount(all)})` }];
  for (const kind of kindOptions) {
    const n = counts.get(kind.id) ?? 0;
    if (n !== 0 || kind.id === current) entries.push({ value: kind.id, label: `${kind.label} (${formatCount(n)})` });
  }
  return entries;
}

/** The kind-count map of a `crawl_resource_kinds` answer ([kind, count] pairs). */
export function kindCounts(answer: unknown): Map<string, number> {
  const counts = new Map<string, number>();
  if (!Array.isArray(answer)) return counts;
  for (const pair of answer) {
    if (Array.isArray(pair) && typeof pair[0] === "string" && typeof pair[1] === "number") {
      counts.set(pair[0], (counts.get(pair[0]) ?? 0) + pair[1]);
    }
  }
  return counts;
}

/** The label of an indexability value; a value without one shows as it is. */
export function indexabilityLabel(value: string): string {
  return Object.hasOwn(indexabilityLabels, value) ? indexabilityLabels[value] : value;
}

/** A plain cell's text: numbers without digit grouping, nothing for null or missing. */
export function plainText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

export interface CellContent {
  text: string;
  /** For the status cell: the class of its element. */
  statusClass?: string;
}

/** What a cell shows for a value under the column's format. */
export function cellContent(column: Column, value: unknown): CellContent {
  switch (column.format) {
    case "status": {
      const status = typeof value === "number" ? value : null;
      return {
        text: value === null || value === undefined ? DASH : plainText(value),
        statusClass: `status ${statusClass(status)}`,
      };
    }
    case "indexability": {
      if (value === null || value === undefined) return { text: "" };
      const text = plainText(value);
      return { text: indexabilityLabel(text) };
    }
    case "bytes":
      return { text: typeof value === "number" ? formatBytes(value) : value == null ? DASH : plainText(value) };
    default:
      return { text: plainText(value) };
  }
}
