import { describe, expect, it } from "vitest";
import { defaultFileName, fileStem, saveDialogOptions, sitemapReport } from "./model";

describe("fileStem", () => {
  it.each([
    ["Shop & Co. (NL)", "shop-co-nl"],
    ["Café Zürich", "caf-z-rich"],
    ["!!!", ""],
    ["shop.test", "shop-test"],
    ["--a--", "a"],
    ["Ünïcode", "n-code"],
  ])("%j gives %j", (name, stem) => {
    expect(fileStem(name)).toBe(stem);
  });
});

describe("default file names", () => {
  it.each([
    ["Shop & Co. (NL)", "links", "xlsx", 17, "shop-co-nl-crawl-17-links.xlsx"],
    ["Shop & Co. (NL)", "findings", "parquet", 17, "shop-co-nl-findings.parquet"],
    ["Shop & Co. (NL)", "findings", "csv", null, "shop-co-nl-findings.csv"],
    ["...", "findings", "csv", null, "-findings.csv"],
    ["shop", "urls", "csv", 3, "shop-crawl-3-urls.csv"],
    ["shop", "sitemap", "csv", 3, "sitemap.xml"],
  ])("%j %s %s crawl %s: %s", (name, dataset, format, crawlId, file) => {
    expect(defaultFileName(name, dataset, format, crawlId)).toBe(file);
  });

  it("filters by the chosen format, or XML for the sitemap", () => {
    expect(saveDialogOptions("Shop", "links", "xlsx", 17)).toEqual({
      defaultPath: "shop-crawl-17-links.xlsx",
      filters: [{ name: "Excel", extensions: ["xlsx"] }],
    });
    expect(saveDialogOptions("Shop", "sitemap", "parquet", 17)).toEqual({
      defaultPath: "sitemap.xml",
      filters: [{ name: "XML sitemap", extensions: ["xml"] }],
    });
  });
});

describe("the sitemap report", () => {
  it.each([
    [800, 1, "Wrote 800 URLs."],
    [120000, 4, "Wrote 120,000 URLs in 4 files (a sitemap index plus 3 sitemaps)."],
  ])("%d URLs in %d files", (urls, files, text) => {
    expect(sitemapReport(urls, files)).toBe(text);
  });
});
