// Sitemaps: the URL set of a crawl (its site's origin only, locations made
// valid and escaped), cut into pieces by count and by size with an index,
// replaced whole on a rerun; read back with libxml2 and the crawler's own
// sitemap reader.
#include "views/sitemap.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <sstream>

#include "engine/sitemap.h"
#include "views/crawl_fixture.h"

namespace mlk::desktop_lib {
namespace {

namespace fs = std::filesystem;
using mlk::testing::TempDir;

using testing::file_bytes;

// The locations of a sitemap file, checked to be well-formed XML of the
// protocol's namespace (no network, no entity substitution).
std::vector<std::string> locations(const fs::path& p, bool index) {
  const std::string text = file_bytes(p);
  // No entity option is passed, so libxml2 leaves entity references unsubstituted. The pointer is
  // null when the text is not well-formed.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "sitemap.xml", nullptr, XML_PARSE_NONET);
  // gtest's ASSERT macros need a function returning void, so this one uses EXPECT and guards each
  // later use itself.
  EXPECT_TRUE(doc) << p;
  if (doc) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->name), index ? "sitemapindex" : "urlset");
    EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), "http://www.sitemaps.org/schemas/sitemap/0.9");
    // The document owns `root`, its name and its namespace, so it is freed only after the last
    // look at them.
    xmlFreeDoc(doc);
  }
  // The returned locations come from this second reader, with XML entities already decoded:
  // `&amp;` in the file is `&` in the result.
  auto parsed = parse_sitemap(text);
  EXPECT_TRUE(parsed) << p;
  std::vector<std::string> out;
  if (!parsed) return out;
  EXPECT_EQ(parsed->is_index, index);
  for (auto& e : parsed->entries) out.push_back(e.loc);
  return out;
}

// Six digits, zero-padded as `lpad` does in `crawl_of`: 50'000 gives .../p050000. `i` must stay
// below 1'000'000, or the unsigned `6 - n.size()` wraps.
std::string page(std::size_t i) {
  std::string n = std::to_string(i);
  return "https://s.test/p" + std::string(6 - n.size(), '0') + n;
}

// A crawl of `count` indexable pages https://s.test/p000000 ... plus `sql`.
fs::path crawl_of(const TempDir& dir, std::size_t count, const std::string& sql = "", std::size_t pad = 0) {
  // Count and pad name the folder, so crawls of different sizes in one test get separate files.
  // `sql` is not part of the name: calls that differ only there share a path.
  const fs::path db = dir.file("crawl-" + std::to_string(count) + "-" + std::to_string(pad) + "/crawl.duckdb");
  // `range(count)` numbers the pages from 0 to count - 1. The fixed width makes text order equal
  // number order, and the `x` padding follows the number, so it does not disturb that.
  testing::write_store(db,
                       "INSERT INTO resources (url, internal, outcome, status, content_type, indexable) "
                       "SELECT 'https://s.test/p' || lpad(i::VARCHAR, 6, '0') || repeat('x', " +
                           std::to_string(pad) + "), true, 'fetched', 200, 'text/html; charset=utf-8', true "
                                                 "FROM range(" +
                           std::to_string(count) + ") t(i);" + sql);
  return db;
}

Url start() { return *parse_url("https://s.test/"); }

class Sitemaps : public ::testing::Test {
 protected:
  TempDir dir{"mlk-sitemap"};
};

TEST_F(Sitemaps, OneFileUpTo50000ThenPiecesAndAnIndexReplacedWhole) {
  const fs::path out_dir = dir.file("out");
  fs::create_directories(out_dir);
  const fs::path out = out_dir / "map.xml";

  auto big = write_sitemaps(crawl_of(dir, 120'000), out, start());
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->urls, 120'000u);
  // Three pieces (50,000 + 50,000 + 20,000) and the index, which counts as a file and takes the
  // requested name.
  EXPECT_EQ(big->files, 4u);
  // The index names the pieces under the site's origin, not by their path on disk.
  EXPECT_EQ(locations(out, true), (std::vector<std::string>{"https://s.test/map-1.xml", "https://s.test/map-2.xml",
                                                             "https://s.test/map-3.xml"}));
  const auto third = locations(out_dir / "map-3.xml", false);
  ASSERT_EQ(third.size(), 20'000u);
  // Pieces follow URL order, so the third starts after the first 100,000 pages, numbered from 0.
  EXPECT_EQ(third.front(), page(100'000));
  EXPECT_EQ(locations(out_dir / "map-1.xml", false).size(), 50'000u);

  // A rerun with fewer pieces removes the third; a stranger's file stays.
  std::ofstream(out_dir / "map-4.xml") << "not ours";
  // One URL over the limit: the second piece holds just page 50,000, and with the index that makes
  // three files.
  auto two = write_sitemaps(crawl_of(dir, 50'001), out, start());
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(two->urls, 50'001u);
  EXPECT_EQ(two->files, 3u);
  EXPECT_EQ(locations(out_dir / "map-2.xml", false), std::vector<std::string>{page(50'000)});
  EXPECT_FALSE(fs::exists(out_dir / "map-3.xml"));

  // Exactly at the limit there is no index: the URL set itself goes to `out`, and both earlier
  // pieces must go.
  auto one = write_sitemaps(crawl_of(dir, 50'000), out, start());
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->files, 1u);
  EXPECT_EQ(locations(out, false).size(), 50'000u);
  EXPECT_FALSE(fs::exists(out_dir / "map-1.xml"));
  EXPECT_FALSE(fs::exists(out_dir / "map-2.xml"));
  EXPECT_EQ(file_bytes(out_dir / "map-4.xml"), "not ours");
  // The whole folder is compared, so a leftover temporary file would fail here too. It is sorted
  // because directory iteration has no fixed order.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"map-4.xml", "map.xml"}));
}

TEST_F(Sitemaps, LongUrlsSplitByBytesAndNamesAreEncoded) {
  // 50,000 URLs of about 1,100 bytes pass the 50 MiB limit of one file.
  const fs::path out = dir.file("my map");
  // The count alone would fit one file. Each URL is 22 + 1,100 bytes and its markup adds 25, so
  // 50,000 entries take about 57.4 million bytes against a limit of 52,428,800.
  auto r = write_sitemaps(crawl_of(dir, 50'000, "", 1'100), out, start());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->files, 3u);
  // The requested name has no extension, yet the pieces get `.xml`. The space is encoded only in
  // the location; on disk the name keeps it.
  EXPECT_EQ(locations(out, true),
            (std::vector<std::string>{"https://s.test/my%20map-1.xml", "https://s.test/my%20map-2.xml"}));
  EXPECT_LE(fs::file_size(dir.file("my map-1.xml")), kMaxSitemapBytes);
  // Where the split falls depends on entry sizes, so only the sum is checked.
  EXPECT_EQ(locations(dir.file("my map-1.xml"), false).size() + locations(dir.file("my map-2.xml"), false).size(),
            50'000u);
}

TEST_F(Sitemaps, TheSiteOriginAfterRedirectsAndValidLocations) {
  const fs::path db = dir.file("mixed/crawl.duckdb");
  // The first two rows redirect from http to https to the www host, whose origin is the one that
  // counts. Of the eleven rows four remain: the redirects, the two other hosts, the non-indexable
  // page, the 404 and the image drop out. The last two are marked indexable, so status and content
  // type must be tested on their own.
  testing::write_store(
      db,
      "INSERT INTO resources (url, internal, outcome, status, content_type, indexable, redirect_to) VALUES "
      "('http://s.test/', true, 'fetched', 301, NULL, false, 'https://s.test/'), "
      "('https://s.test/', true, 'fetched', 302, NULL, false, 'https://www.s.test/'), "
      "('https://www.s.test/', true, 'fetched', 200, 'text/html', true, NULL), "
      "('https://www.s.test/a&b?x=1&y=''2''', true, 'fetched', 200, 'text/html', true, NULL), "
      "('https://www.s.test/x|y^[z]{}`', true, 'fetched', 200, 'text/html', true, NULL), "
      "('https://www.s.test/100%-sure?q=50%25', true, 'fetched', 200, 'text/html', true, NULL), "
      "('https://s.test/other', true, 'fetched', 200, 'text/html', true, NULL), "
      "('https://blog.s.test/post', true, 'fetched', 200, 'text/html', true, NULL), "
      "('https://www.s.test/noindex', true, 'fetched', 200, 'text/html', false, NULL), "
      "('https://www.s.test/gone', true, 'fetched', 404, 'text/html', true, NULL), "
      "('https://www.s.test/img', true, 'fetched', 200, 'image/png', true, NULL)");
  const fs::path out = dir.file("sitemap.xml");
  auto r = write_sitemaps(db, out, *parse_url("http://s.test/"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->urls, 4u);
  EXPECT_EQ(r->files, 1u);
  const std::string text = file_bytes(out);
  // Checked in the raw text, since `locations` returns the entities decoded.
  EXPECT_NE(text.find("<loc>https://www.s.test/a&amp;b?x=1&amp;y=&apos;2&apos;</loc>"), std::string::npos) << text;
  // Sorted by URL, not in insertion order. The `%` before `-s` starts no valid escape and becomes
  // `%25`, while the existing `%25` is not encoded twice.
  EXPECT_EQ(locations(out, false),
            (std::vector<std::string>{"https://www.s.test/", "https://www.s.test/100%25-sure?q=50%25",
                                      "https://www.s.test/a&b?x=1&y='2'", "https://www.s.test/x%7Cy%5E%5Bz%5D%7B%7D%60"}));
  EXPECT_EQ(text.substr(0, kUrlsetHeader.size()), kUrlsetHeader);
  EXPECT_EQ(text.substr(text.size() - 10), "</urlset>\n");

  // Only other origins, or nothing indexable: no file.
  auto none = write_sitemaps(db, dir.file("none.xml"), *parse_url("https://elsewhere.test/"));
  // No matching page is an error rather than an empty URL set.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoSitemapPagesMessage);
  EXPECT_FALSE(fs::exists(dir.file("none.xml")));
  auto missing = write_sitemaps(db, dir.file("no/such/sitemap.xml"), *parse_url("http://s.test/"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Cannot write \"" + dir.file("no/such/sitemap.xml").string() + "\": No such folder");
  // The missing parent folder is reported, not created.
  EXPECT_FALSE(fs::exists(dir.file("no")));
}

TEST(SitemapText, EscapingAndLocations) {
  // The input counts as plain text, so an `&amp;` already in it is escaped again; escaping must
  // happen exactly once.
  EXPECT_EQ(xml_escape("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d&apos;&amp;amp;");
  // Brackets of an IPv6 host stay, though in a path they are encoded. `%zz` is no hex pair and
  // gets `%25`; `%4a` is kept, lower case included.
  EXPECT_EQ(sitemap_location("http://[::1]:8080/a b%zz%4a"), "http://[::1]:8080/a%20b%25zz%4a");
  // `write_urlset` does the XML escaping itself, so its callers pass unescaped locations.
  EXPECT_EQ(write_urlset({"https://s.test/a&b"}),
            std::string(kUrlsetHeader) + "  <url><loc>https://s.test/a&amp;b</loc></url>\n</urlset>\n");
}

}  // namespace
}  // namespace mlk::desktop_lib
