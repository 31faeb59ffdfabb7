// read_sitemaps against sitemaps served on 127.0.0.1, and the order in which a
// resumed crawl queues the stored sitemap URLs.
#include "engine/sitemap_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/crawl.h"
#include "engine/test_server.h"
#include "store/duckdb.h"
#include "support/gzip.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

using ::testing::ElementsAre;
using testing::gzip;
using testing::query_rows;
using testing::Rows;

// Each loc goes into the markup as it is, with no escaping, so a URL holding & or < would make the
// document malformed.
std::string urlset(const std::vector<std::string>& locs) {
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?><urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">)";
  for (const auto& loc : locs) doc += "<url><loc>" + loc + "</loc></url>";
  return doc + "</urlset>";
}

// The sm: prefix is bound to the sitemap namespace, so an index built here is read correctly only
// if element names are matched without their prefix.
std::string index_of(const std::vector<std::string>& locs) {
  std::string doc = "<sm:sitemapindex xmlns:sm=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
  for (const auto& loc : locs) doc += "<sm:sitemap><sm:loc>" + loc + "</sm:loc></sm:sitemap>";
  return doc + "</sm:sitemapindex>";
}

class SitemapReaderTest : public ::testing::Test {
 protected:
  // gtest calls this even when a failed ASSERT has left the test body early, so the server is
  // stopped on that path too.
  void TearDown() override { server_.stop(); }

  CrawlConfig config() const {
    CrawlConfig c = default_crawl_config(*parse_url(server_.url("/")));
    c.scope = ScopeMode::subdomain;
    c.max_rps = 100;
    c.timeout_secs = 10;
    return c;
  }

  // What one call produced, seen from two sides: the queue it returned and the rows read back from
  // the database. SQL nulls and numbers appear as text, for example "NULL" and "404".
  struct Read {
    std::vector<std::string> urls;  // returned, in order
    Rows sitemaps;                  // url, status, kind, error, url_count
    Rows sitemap_urls;              // sitemap, url, lastmod
  };

  // One read_sitemaps call into a fresh crawl database.
  Read read(const CrawlConfig& c, const std::string& name) {
    // EXPECT with an early return replaces ASSERT here, because the ASSERT macros only work in
    // functions returning void. A failed setup gives the caller an empty Read.
    auto compiled = validate_settings(c);
    EXPECT_TRUE(compiled) << compiled.error().to_string();
    if (!compiled) return {};
    CrawlContext context;
    context.scope = make_crawl_scope(c.start_url, c.scope);
    context.include = compiled->include;
    context.exclude = compiled->exclude;
    context.shared = *make_fetch_context(c, compiled->extractors);
    auto store = open_crawl_store(dir_.file(name));
    EXPECT_TRUE(store) << store.error().to_string();
    if (!store) return {};

    SitemapRead read = testing::run_task(read_sitemaps(context, c.start_url));
    // The rows go through the store and are queried back, so the expectations cover what a crawl
    // database ends up holding and not just the in-memory result.
    auto written = store->write_sitemap_rows(read.sitemaps, read.urls);
    EXPECT_TRUE(written) << written.error().to_string();
    Read out;
    // read.queue is the filtered list of pages to crawl, whereas read.urls above holds the rows to
    // store, among them URLs that the filters reject.
    for (const Url& url : read.queue) out.urls.push_back(url.href());
    // There is no ORDER BY, and the tests compare whole row lists, so they also depend on rows
    // coming back in the order they were written.
    out.sitemaps = query_rows(store->connection(), "SELECT url, status, kind, error, url_count FROM sitemaps");
    out.sitemap_urls = query_rows(store->connection(), "SELECT sitemap, url, lastmod FROM sitemap_urls");
    return out;
  }

  std::string u(const std::string& path) const { return server_.url(path); }

  testing::TempDir dir_{"mlk-sitemap-reader-test"};
  testing::TestServer server_;
};

// Only the guessed /sitemap.xml may be "missing"; a sitemap someone named
// that fails is "invalid", and so are other statuses of the guessed one.
TEST_F(SitemapReaderTest, MissingAgainstInvalid) {
  server_.server.Get("/sitemap.xml", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server_.server.Get("/gone.xml", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  server_.server.Get("/broken.xml", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // The target is the path that answers 404. A reader that followed the redirect would record 404
  // for /moved.xml, where the table expects 301.
  server_.server.Get("/moved.xml", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/sitemap.xml");
  });
  server_.start();

  struct Case {
    std::vector<std::string> named;
    Rows want;
  };
  // /sitemap.xml answers 404 in the first two cases; only being named in the settings turns
  // "missing" into "invalid". The third case has blanks around the URL that must be trimmed. The
  // last two have no /sitemap.xml row, so naming any file suppresses the guess.
  const std::vector<Case> cases = {
      {{}, {{u("/sitemap.xml"), "404", "missing", "NULL", "0"}}},
      {{u("/sitemap.xml")}, {{u("/sitemap.xml"), "404", "invalid", "HTTP 404", "0"}}},
      {{"  " + u("/gone.xml") + " "}, {{u("/gone.xml"), "410", "invalid", "HTTP 410", "0"}}},
      {{u("/broken.xml"), u("/moved.xml")},
       {{u("/broken.xml"), "500", "invalid", "HTTP 500", "0"}, {u("/moved.xml"), "301", "invalid", "HTTP 301", "0"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    CrawlConfig settings = config();
    settings.sitemaps = c.named;
    // Each case needs its own file name to start from an empty database. The increment happens
    // here, so the failure message below counts from 1 while the file names count from 0.
    Read r = read(settings, "missing-" + std::to_string(n++) + ".duckdb");
    EXPECT_EQ(r.sitemaps, c.want) << n;
    EXPECT_TRUE(r.urls.empty());
  }
  // A guessed file that never answers is invalid with the client's message.
  CrawlConfig unreachable = config();
  // Nothing is expected to listen on port 1, so no HTTP status exists and the column stays NULL.
  // The error text comes from the HTTP client, hence the check only that there is one.
  unreachable.sitemaps = {"http://127.0.0.1:1/sitemap.xml"};
  Read r = read(unreachable, "unreachable.duckdb");
  ASSERT_EQ(r.sitemaps.size(), 1u);
  EXPECT_EQ(r.sitemaps[0][1], "NULL");
  EXPECT_EQ(r.sitemaps[0][2], "invalid");
  EXPECT_NE(r.sitemaps[0][3], "NULL");
}

// robots.txt names an index that lists itself, a plain child twice and a
// gzip child whose name does not say so: each file is fetched once, the
// rows keep every listed URL and the result only the admissible ones.
TEST_F(SitemapReaderTest, IndexGzipAndFilters) {
  // The empty Disallow permits every path. The settings of this test name no sitemap, so the
  // Sitemap line is the sole source, and it also keeps /sitemap.xml from being guessed.
  server_.server.Get("/robots.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("User-agent: *\nDisallow:\nSitemap: " + u("/index.xml") + "\n", "text/plain");
  });
  server_.server.Get("/index.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(index_of({u("/index.xml"), u("/plain.xml"), u("/packed.xml"), u("/plain.xml")}),
                    "application/xml");
  });
  server_.server.Get("/plain.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(urlset({u("/b"), u("/a#frag"), "http://elsewhere.test/x", u("/private/1"), "not a url"}),
                    "application/xml");
  });
  server_.server.Get("/packed.xml", [&](const httplib::Request&, httplib::Response& res) {
    // Neither the .xml name nor the content type mentions gzip, so only the leading bytes of the
    // body can reveal it.
    res.set_content(gzip(urlset({u("/c"), u("/b")})), "application/octet-stream");
  });
  server_.start();

  CrawlConfig c = config();
  c.exclude = {"/private/"};
  Read r = read(c, "index.duckdb");
  EXPECT_EQ(server_.hits("/index.xml"), 1);
  EXPECT_EQ(server_.hits("/plain.xml"), 1);
  EXPECT_EQ(server_.hits("/packed.xml"), 1);
  // url_count is the number of locs listed, not of those used: 4 for the index, counting itself
  // and the repeated child, and 5 for plain.xml, counting "not a url".
  EXPECT_EQ(r.sitemaps, (Rows{{u("/index.xml"), "200", "index", "NULL", "4"},
                              {u("/plain.xml"), "200", "urlset", "NULL", "5"},
                              {u("/packed.xml"), "200", "urlset", "NULL", "2"}}));
  // plain.xml gives four rows from five locs, as "not a url" cannot be parsed, and /a is stored
  // without its fragment. Scope and exclude patterns do not apply to these rows.
  EXPECT_EQ(r.sitemap_urls, (Rows{{u("/plain.xml"), u("/b"), "NULL"},
                                  {u("/plain.xml"), u("/a"), "NULL"},
                                  {u("/plain.xml"), "http://elsewhere.test/x", "NULL"},
                                  {u("/plain.xml"), u("/private/1"), "NULL"},
                                  {u("/packed.xml"), u("/c"), "NULL"},
                                  {u("/packed.xml"), u("/b"), "NULL"}}));
  // Six rows shrink to three: elsewhere.test is out of scope, /private/1 is excluded, and the
  // second /b is a duplicate that keeps its first position.
  EXPECT_THAT(r.urls, ElementsAre(u("/b"), u("/a"), u("/c")));
}

// A body cut off midway is not a good (short) urlset; a broken gzip stream
// is invalid with the decoder's message.
TEST_F(SitemapReaderTest, BrokenBodies) {
  const std::string doc = urlset({u("/a"), u("/b"), u("/c")});
  server_.server.Get("/cut.xml", [&](const httplib::Request&, httplib::Response& res) {
    // The length promises 1000 bytes more than are sent. What arrives is a complete, well-formed
    // urlset, so only the transfer error can make this file invalid, and none of its three URLs
    // may be used.
    res.set_content_provider(doc.size() + 1000, "application/xml",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drop the connection midway
                               sink.write(doc.data(), doc.size());
                               return true;
                             });
  });
  server_.server.Get("/bad.gz", [&](const httplib::Request&, httplib::Response& res) {
    std::string packed = gzip(doc);
    // Half of the stream keeps the gzip magic, so the body is recognised as gzip and then fails
    // while decoding.
    packed.resize(packed.size() / 2);
    res.set_content(packed, "application/gzip");
  });
  server_.start();

  CrawlConfig c = config();
  c.sitemaps = {u("/cut.xml"), u("/bad.gz")};
  Read r = read(c, "broken.duckdb");
  ASSERT_EQ(r.sitemaps.size(), 2u);
  EXPECT_EQ(r.sitemaps[0][1], "200");
  EXPECT_EQ(r.sitemaps[0][2], "invalid");
  EXPECT_NE(r.sitemaps[0][3], "NULL");
  EXPECT_EQ(r.sitemaps[1][2], "invalid");
  EXPECT_THAT(r.sitemaps[1][3], ::testing::StartsWith("bad gzip: "));
  EXPECT_TRUE(r.sitemap_urls.empty());
  EXPECT_TRUE(r.urls.empty());
}

// A new run queues the sitemap URLs in listing order; a resumed run takes
// the stored ones sorted by their text.
TEST_F(SitemapReaderTest, ResumeQueuesStoredUrlsSorted) {
  // Handlers run on the server's threads, so the mutex guards their writes to order; the test
  // reads it after run_crawl has returned.
  std::mutex mu;
  std::vector<std::string> order;
  server_.server.Get("/sitemap.xml", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(urlset({u("/z"), u("/m"), u("/a")}), "application/xml");
  });
  for (const char* path : {"/", "/z", "/m", "/a"}) {
    server_.server.Get(path, [&, path](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        order.push_back(path);
      }
      res.set_content("page", "text/html");
    });
  }
  server_.start();

  CrawlConfig c = config();
  // With a single fetch at a time, the order in which pages are requested equals the order in
  // which they were queued.
  c.concurrency = 1;
  const auto fresh = dir_.file("fresh.duckdb");
  auto run = run_crawl(c, std::nullopt, nullptr, false, fresh, std::make_shared<CrawlControl>(kControlRun));
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_THAT(order, ElementsAre("/", "/z", "/m", "/a"));

  order.clear();
  const auto paused = dir_.file("paused.duckdb");
  // Starting in the paused state lets the run read and store the sitemap but stop before any page,
  // which leaves all three URLs waiting for the resume.
  auto control = std::make_shared<CrawlControl>(kControlPause);
  ASSERT_TRUE(run_crawl(c, std::nullopt, nullptr, false, paused, control));
  EXPECT_TRUE(order.empty());
  // The resumed run shares this control object, so the pause has to be lifted first.
  control->store(kControlRun);
  auto resumed = run_crawl(c, std::nullopt, nullptr, true, paused, control);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_THAT(order, ElementsAre("/", "/a", "/m", "/z"));
  // One hit belongs to the fresh run and one to the paused run.
  EXPECT_EQ(server_.hits("/sitemap.xml"), 2);  // the resumed run fetched none
}

}  // namespace
}  // namespace mlk
