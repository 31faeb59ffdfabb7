// XML sitemaps (protocol 0.9) of a crawl's indexable HTML pages.
//
// - write_sitemaps(db_path, out, start_url): reads the pages of the crawl
//   (internal, fetched, 200, text/html, indexable; by URL) and keeps those of
//   the site's origin: the origin of where the start URL led in this crawl
//   (its resources rows followed through redirect_to while internal 3xx, at
//   most kMaxSiteHops hops). Up to kMaxSitemapUrls URLs that fit in
//   kMaxSitemapBytes go into one urlset at `out`; more are cut into pieces
//   stem-1.xml, stem-2.xml ... beside it (a piece also ends before it would
//   pass the byte limit), and `out` gets the sitemap index whose locations are
//   the site base, "/" and the piece's name. `out` is checked first
//   (check_export_path: no empty or relative path, no folder). Every file is
//   written to a temporary first (ExportFile, whose failures name the file
//   the user chose) and the set is renamed into place only once all are
//   written; numbered pieces of an earlier, larger run (files that begin with
//   this writer's urlset header) are then removed. Answers (URLs, files).
// - sitemap_location(url): the URL with the bytes a URL may not hold in its
//   path and query ("|^[]{}`", a "%" not starting a %XX escape, spaces,
//   controls, non-ASCII) percent-encoded.
// - xml_escape(text), write_urlset(urls): the text pieces of the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/url.h"

namespace mlk::desktop_lib {

inline constexpr std::size_t kMaxSitemapUrls = 50'000;
inline constexpr std::size_t kMaxSitemapBytes = 52'428'800;
inline constexpr int kMaxSiteHops = 10;
inline constexpr std::string_view kNoSitemapPagesMessage = "This crawl has no indexable pages to put in a sitemap.";
inline constexpr std::string_view kUrlsetHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";

std::string xml_escape(std::string_view text);
std::string sitemap_location(std::string_view url);
std::string write_urlset(const std::vector<std::string>& urls);

struct SitemapCounts {
  std::uint64_t urls = 0;
  std::uint64_t files = 0;
};

Result<SitemapCounts> write_sitemaps(const std::filesystem::path& db_path, const std::filesystem::path& out,
                                     const Url& start_url);

}  // namespace mlk::desktop_lib
