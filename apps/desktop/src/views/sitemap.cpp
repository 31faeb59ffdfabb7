/*
 * Turns the indexable HTML pages of a crawl into sitemap XML, as one file or as numbered pieces
 * with an index at the chosen path. The crawl database is read first: the start URL's redirects
 * settle the site's origin, and the pages under it become finished, escaped lines in memory. Those
 * lines are then cut into pieces by count and by bytes, staged as export files and committed
 * together. Only after the commits are leftover pieces of a larger run deleted. Locations go
 * through percent-encoding before XML escaping, so what is measured is exactly what is written.
 */
#include "views/sitemap.h"

#include <fstream>
#include <system_error>

#include "views/crawl_db.h"
#include "views/export.h"

namespace mlk::desktop_lib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUrlsetFooter = "</urlset>\n";
constexpr std::string_view kIndexHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
constexpr std::string_view kIndexFooter = "</sitemapindex>\n";
constexpr std::string_view kHex = "0123456789ABCDEF";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes an unsigned byte because both halves index kHex: 0x20 gives "%20", and 0xC3 gives "%C3".
void percent_encode(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Unreserved characters and sub-delimiters, ":" and "@": what a path segment
// may hold as it is.
bool is_pchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The name is taken as raw text, so a "%" in it is encoded too, unlike in sitemap_location: "a
// b-1.xml" becomes "a%20b-1.xml".
std::string encode_file_name(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_pchar(c)) {
      out += ch;
    } else {
      percent_encode(out, c);
    }
  }
  return out;
}

std::string url_line(std::string_view url) { return "  <url><loc>" + xml_escape(sitemap_location(url)) + "</loc></url>\n"; }

// A missing, unreadable or shorter file gives false, which is also what ends the clean-up loop in
// write_sitemaps.
bool begins_with_urlset_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string head(kUrlsetHeader.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in.gcount() == static_cast<std::streamsize>(head.size()) && head == kUrlsetHeader;
}

// Where the start URL led in this crawl: its rows followed through internal
// redirects.
Result<Url> site_url(Connection& con, const Url& start_url) {
  MLK_TRY_ASSIGN(PreparedStatement step,
                 con.prepare("SELECT redirect_to FROM c.resources WHERE url = ? AND internal AND status >= 300 "
                             "AND status < 400 AND redirect_to IS NOT NULL"));
  Url at = start_url;
  // The hop limit also ends a redirect cycle. A URL without a matching redirect row, or a target
  // that does not parse, stops the walk at the last good URL.
  for (int hop = 0; hop < kMaxSiteHops; ++hop) {
    MLK_TRY_ASSIGN(QueryResult rows, step.query(std::string(at.href_without_fragment())));
    if (!rows.next()) break;
    MLK_TRY_ASSIGN(std::string target, rows.get_text(0));
    // The target is resolved against the current hop, so a relative redirect works.
    Result<Url> next = parse_url(target, &at);
    if (!next) break;
    at = std::move(*next);
  }
  return at;
}

}  // namespace

// Escapes in a single pass over the input, so the "&" of an entity just added is not escaped
// again.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string sitemap_location(std::string_view url) {
  // The scheme and authority stay as they are ("[" and "]" belong to an IPv6
  // host there); the rest is checked byte by byte.
  std::size_t start = 0;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find_first_of("/?#", scheme + 3);
    if (start == std::string_view::npos) start = url.size();
  }
  std::string out(url.substr(0, start));
  for (std::size_t i = start; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool bad = c <= 0x20 || c >= 0x7F || std::string_view("|^[]{}`\"<>\\").find(static_cast<char>(c)) !=
                                                   std::string_view::npos;
    // A "%" followed by two hex digits is an existing escape and stays, so "%20" is not turned
    // into "%2520"; "100%" becomes "100%25".
    const bool stray_percent = c == '%' && !(i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2]));
    if (bad || stray_percent) {
      percent_encode(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string write_urlset(const std::vector<std::string>& urls) {
  std::string text(kUrlsetHeader);
  for (const std::string& url : urls) text += url_line(url);
  text += kUrlsetFooter;
  return text;
}

Result<SitemapCounts> write_sitemaps(const fs::path& db_path, const fs::path& out, const Url& start_url) {
  MLK_TRY(check_export_path(out));
  std::vector<std::string> lines;
  std::string site_base;
  {
    MLK_TRY_ASSIGN(AttachedCrawlDb db, attach_crawl_db(db_path));
    MLK_TRY_ASSIGN(Url site, site_url(db.connection, start_url));
    site_base = site.origin();
    while (!site_base.empty() && site_base.back() == '/') site_base.pop_back();
    const std::string prefix = site_base + "/";
    MLK_TRY_ASSIGN(QueryResult rows, db.connection.query(
                                         "SELECT url FROM c.resources\n"
                                         "         WHERE internal AND outcome = 'fetched' AND status = 200 AND "
                                         "content_type LIKE 'text/html%' AND indexable\n"
                                         "         ORDER BY url"));
    while (rows.next()) {
      std::string_view url = rows.text_view(0);
      // Every URL of a sitemap shares the sitemap's origin.
      if (url.substr(0, prefix.size()) != prefix) continue;
      lines.push_back(url_line(url));
    }
  }
  // Returning here leaves existing output untouched and guarantees at least one line for the split
  // below.
  if (lines.empty()) return Error(std::string(kNoSitemapPagesMessage));

  // Pieces: at most kMaxSitemapUrls lines and kMaxSitemapBytes bytes each.
  const std::size_t frame = kUrlsetHeader.size() + kUrlsetFooter.size();
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [begin, end) of lines
  std::size_t begin = 0;
  std::size_t bytes = frame;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A piece is closed before the line that would exceed a limit. The i > begin test keeps pieces
    // from being empty, so a line too large on its own still gets a piece. With kMaxSitemapUrls +
    // 1 short lines, the last piece holds one line.
    if (i > begin && (i - begin == kMaxSitemapUrls || bytes + lines[i].size() > kMaxSitemapBytes)) {
      pieces.emplace_back(begin, i);
      begin = i;
      bytes = frame;
    }
    bytes += lines[i].size();
  }
  pieces.emplace_back(begin, lines.size());

  auto piece_text = [&](std::size_t b, std::size_t e) {
    std::string text(kUrlsetHeader);
    for (std::size_t i = b; i < e; ++i) text += lines[i];
    text += kUrlsetFooter;
    return text;
  };

  fs::path folder = out.parent_path();
  // "sitemap.xml" gives the stem "sitemap" and pieces "sitemap-1.xml", "sitemap-2.xml"; a leading
  // dot is not taken for an extension, so ".xml" stays whole.
  std::string stem = out.filename().string();
  if (stem.empty()) {
    stem = "sitemap";
  } else if (std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot != 0) {
    stem.resize(dot);
  }
  auto piece_path = [&](std::size_t i) {
    std::string name = stem + "-" + std::to_string(i) + ".xml";
    return folder.empty() ? fs::path(name) : folder / name;
  };

  // Every file is written in full beside its target before any is put in
  // place; those not put in place are removed on the way out.
  std::vector<ExportFile> files;
  auto stage = [&](const fs::path& target, std::string_view text) -> Status {
    MLK_TRY_ASSIGN(ExportFile file, ExportFile::create(target));
    MLK_TRY(file.write_text(text));
    files.push_back(std::move(file));
    return ok();
  };

  // Zero means a single file written to `out` itself, without numbered pieces or an index.
  const std::size_t piece_count = pieces.size() == 1 ? 0 : pieces.size();
  if (piece_count == 0) {
    MLK_TRY(stage(out, piece_text(0, lines.size())));
  } else {
    std::string index(kIndexHeader);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const fs::path target = piece_path(i + 1);
      MLK_TRY(stage(target, piece_text(pieces[i].first, pieces[i].second)));
      // The index lists each piece directly under the site's root, whatever local folder it is
      // written to.
      index += "  <sitemap><loc>" + xml_escape(site_base + "/" + encode_file_name(target.filename().string())) +
               "</loc></sitemap>\n";
    }
    index += kIndexFooter;
    MLK_TRY(stage(out, index));
  }
  // The index was staged last, so it is put in place only after the pieces it names.
  for (ExportFile& file : files) MLK_TRY(file.commit());
  // Pieces of an earlier, larger run.
  for (std::size_t i = piece_count + 1;; ++i) {
    const fs::path stale = piece_path(i);
    // Numbering starts just past this run's pieces: at 4 after three pieces, at 1 after a single
    // file. The first number that is absent or does not start with the urlset header ends the
    // loop, so other files are not removed.
    if (!begins_with_urlset_header(stale)) break;
    std::error_code ec;
    fs::remove(stale, ec);
  }
  // The second count includes the index: three pieces give 4 files, a single sitemap gives 1.
  return SitemapCounts{lines.size(), piece_count == 0 ? 1 : piece_count + 1};
}

}  // namespace mlk::desktop_lib
