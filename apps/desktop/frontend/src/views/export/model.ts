// What the export dialog offers and the texts it builds: the datasets and
// formats, the file name the save dialog is pre-filled with, and the
// reports of a finished export.

import { formatCount } from "../../format";

export type DatasetScope = "crawl" | "project" | "sitemap";

export interface ExportDataset {
  id: string;
  label: string;
  hint: string;
  scope: DatasetScope;
}

export const exportDatasets: readonly ExportDataset[] = [
  { id: "urls", label: "Internal URLs", hint: "Every internal URL with its SEO fields, inlinks and importance.", scope: "crawl" },
  { id: "issues", label: "Issues", hint: "Every rule violation found in this crawl.", scope: "crawl" },
  {
    id: "findings",
    label: "Findings",
    hint: "All findings of this project with status and priority, across crawls.",
    scope: "project",
  },
  { id: "links", label: "Links", hint: "Every link, image, script and redirect: from, to, anchor text.", scope: "crawl" },
  { id: "resources", label: "All resources", hint: "Raw data for every fetched URL, internal and external.", scope: "crawl" },
  { id: "sitemap_urls", label: "Sitemap URLs", hint: "URLs listed in the site's XML sitemaps.", scope: "crawl" },
  {
    id: "extractions",
    label: "Custom extraction",
    hint: "Every value your custom extractors found, per URL.",
    scope: "crawl",
  },
  {
    id: "sitemap",
    label: "Generate sitemap.xml",
    hint: "A new XML sitemap of every indexable page in this crawl.",
    scope: "sitemap",
  },
];

export const exportFormats: readonly { id: string; label: string }[] = [
  { id: "csv", label: "CSV" },
  { id: "xlsx", label: "Excel" },
  { id: "parquet", label: "Parquet" },
];

export function datasetById(id: string): ExportDataset {
  return exportDatasets.find((d) => d.id === id) ?? exportDatasets[0];
}

export function needsCrawl(dataset: ExportDataset): boolean {
  return dataset.scope !== "project";
}

/** A project name as a file-name stem: lower case, runs of anything but a-z and 0-9 as one "-". */
export function fileStem(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
}

/** The file name the save dialog starts with. */
export function defaultFileName(projectName: string, datasetId: string, format: string, crawlId: number | null): string {
  if (datasetId === "sitemap") return "sitemap.xml";
  const base = datasetId === "findings" ? "findings" : `crawl-${crawlId}-${datasetId}`;
  return `${fileStem(projectName)}-${base}.${format}`;
}

export interface SaveDialogOptions {
  defaultPath: string;
  filters: { name: string; extensions: string[] }[];
}

export function saveDialogOptions(
  projectName: string,
  datasetId: string,
  format: string,
  crawlId: number | null,
): SaveDialogOptions {
  if (datasetId === "sitemap") return { defaultPath: "sitemap.xml", filters: [{ name: "XML sitemap", extensions: ["xml"] }] };
  const label = exportFormats.find((f) => f.id === format)?.label ?? format;
  return {
    defaultPath: defaultFileName(projectName, datasetId, format, crawlId),
    filters: [{ name: label, extensions: [format] }],
  };
}

export function sitemapReport(urls: number, files: number): string {
  const split = files > 1 ? ` in ${files} files (a sitemap index plus ${files - 1} sitemaps)` : "";
  return `Wrote ${formatCount(urls)} URLs${split}.`;
}

export const findingsReport = (count: number) => `Exported ${formatCount(count)} findings.`;
export const rowsReport = (count: number) => `Exported ${formatCount(count)} rows.`;
