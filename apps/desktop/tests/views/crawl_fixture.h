// What the crawl-view tests read.
//
// fixture_crawl(): a small site on 127.0.0.1 crawled once per test binary by
// run_crawl and stored where the application state finds it: a project and
// crawls row (id 1) in app.sqlite of a temporary data folder, the crawl's
// database at crawl_db_path. The site: HTML pages (text/html with a
// charset), a page linking twice to one URL and to itself, a redirect, a 404,
// an external page (localhost, same port), image, SVG, CSS, JS and an
// application/font-woff file, a broken JSON-LD block beside a microdata item,
// two extractors (" Price " with three values on one page, "sku"), and titles
// holding %, _, a backslash, blanks and upper case.
//
// write_store(path, sql): a crawl database of the current layout made with
// open_crawl_store, then `sql` run on it, closed again.
// snapshot(dir): every file below dir with its bytes, to show that nothing
// changed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crawl.h"
#include "engine/test_server.h"
#include "state/app_db.h"
#include "state/app_state.h"
#include "store/crawl_store.h"
#include "support/no_sleep_clock.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"
#include "views/crawl_db.h"

namespace mlk::desktop_lib::testing {

using mlk::testing::Rows;

struct FixtureCrawl {
  mlk::testing::TempDir dir{"mlk-views-fixture"};
  std::shared_ptr<AppState> state;
  std::int64_t crawl_id = 1;
  std::filesystem::path db_path;
  int port = 0;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string ext(const std::string& path) const { return "http://localhost:" + std::to_string(port) + path; }

  // Every row of `sql` on the crawl database, as texts ("NULL" for NULL).
  Rows rows(const std::string& sql) const {
    DatabaseOptions ro;
    ro.access = DbAccess::read_only;
    auto db = open_database(db_path, ro);
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return {};
    auto con = (*db)->connect();
    EXPECT_TRUE(con);
    if (!con) return {};
    return mlk::testing::query_rows(*con, sql);
  }
};

inline void serve_html(httplib::Response& res, const std::string& body) {
  res.set_content(body, "text/html; charset=utf-8");
}

inline CrawlConfig fixture_config(const std::string& start) {
  CrawlConfig c = default_crawl_config(*parse_url(start));
  c.scope = ScopeMode::subdomain;
  c.max_rps = 100;
  c.concurrency = 4;
  c.timeout_secs = 10;
  c.use_sitemaps = false;
  c.extractors = {Extractor{" Price ", ExtractorKind::css, "li.price", std::nullopt},
                  Extractor{"sku", ExtractorKind::css, "#sku", std::nullopt}};
  return c;
}

inline std::unique_ptr<FixtureCrawl> build_fixture_crawl() {
  auto f = std::make_unique<FixtureCrawl>();
  mlk::testing::TestServer server;
  auto& s = server.server;
  const FixtureCrawl* fp = f.get();
  s.Get("/", [fp](const httplib::Request&, httplib::Response& res) {
    const std::string ext = fp->ext("/ext");
    serve_html(res,
               "<html><head><title>Home</title><meta name=description content='The home page'>"
               "<link rel=stylesheet href=/style.css><script src=/app.js></script></head><body><h1>Welcome</h1>"
               "<a href=/a>A</a> <a href=/b>B once</a> <a href=/b>B twice</a> <a href=/>myself</a>"
               "<a href=/redirect>moved</a> <a href=/missing>gone</a> <a href=/utm_source>utm</a>"
               "<a href=/utmXsource>utmX</a> <a href='/a%20b'>space</a> <a href=/x120>x</a>"
               "<a href=/logo.png>logo</a><img src=/logo.png alt=Logo><img src=/icon.svg alt=Icon>"
               "<a href=/font.woff>font</a> <a href='" +
                   ext +
                   "'>elsewhere</a>"
                   "<p id=sku>HOME-0</p></body></html>");
  });
  s.Get("/a", [](const httplib::Request&, httplib::Response& res) {
    serve_html(res,
               "<html><head><title>50% off</title>"
               "<script type='application/ld+json'>{\"@type\": \"Product\",</script></head><body>"
               "<div itemscope itemtype='https://schema.org/Offer'><span itemprop=price>1</span></div>"
               "<ul><li class=price>p1</li><li class=price>p2</li><li class=price>p3</li></ul>"
               "<p id=sku>A-1</p><a href=/>home</a> <a href=/b>b</a></body></html>");
  });
  s.Get("/b", [](const httplib::Request&, httplib::Response& res) {
    serve_html(res,
               "<html><head><title>snake_case page</title></head><body><p id=sku>B-2</p>"
               "<a href=/>home</a> <a href=/a>a</a></body></html>");
  });
  s.Get("/utm_source", [](const httplib::Request&, httplib::Response& res) {
    serve_html(res, "<html><head><title>Back\\slash title</title></head><body>x</body></html>");
  });
  s.Get("/utmXsource", [](const httplib::Request&, httplib::Response& res) {
    serve_html(res, "<html><head><title>UPPER Title</title></head><body>y</body></html>");
  });
  auto space = [](const httplib::Request&, httplib::Response& res) {
    serve_html(res, "<html><head><title>space page</title></head><body>z</body></html>");
  };
  s.Get("/a b", space);
  s.Get("/a%20b", space);
  s.Get("/x120", [](const httplib::Request&, httplib::Response& res) { serve_html(res, "<p>untitled</p>"); });
  s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/a");
  });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.Get("/ext", [](const httplib::Request&, httplib::Response& res) {
    serve_html(res, "<html><head><title>External</title></head><body>e</body></html>");
  });
  s.Get("/style.css", [](const httplib::Request&, httplib::Response& res) { res.set_content("body{}", "text/css"); });
  s.Get("/app.js",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("1;", "application/javascript"); });
  s.Get("/logo.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("PNG", "image/png"); });
  s.Get("/icon.svg",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("<svg/>", "image/svg+xml"); });
  s.Get("/font.woff",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("wOFF", "application/font-woff"); });

  server.start();
  f->port = server.port();
  const CrawlConfig config = fixture_config(f->url("/"));
  auto db = open_app_db(f->dir.path());
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return f;
  const std::string settings = crawl_config_to_json(config);
  EXPECT_TRUE(db->execute("INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'site', '" +
                          f->url("/") + "', '{}', 0)"));
  auto insert = db->prepare(
      "INSERT INTO crawls (id, project_id, config_json, started_at, finished_at, outcome, number) "
      "VALUES (?, 1, ?, 0, 1, 'completed', 1)");
  EXPECT_TRUE(insert && insert->execute(f->crawl_id, settings));
  f->db_path = crawl_db_path(f->dir.path(), f->crawl_id);
  std::filesystem::create_directories(f->db_path.parent_path());
  CrawlRunOptions options;
  options.clock = std::make_shared<mlk::testing::NoSleepClock>();
  auto result = run_crawl(
      config, std::nullopt, [](const CrawlProgress&) {}, false, f->db_path, std::make_shared<CrawlControl>(kControlRun),
      options);
  EXPECT_TRUE(result) << result.error().to_string();
  server.stop();
  f->state = std::make_shared<AppState>(f->dir.path(), std::move(db).value(), platform::InstanceLock());
  return f;
}

// Built on first use, kept until the test binary ends.
inline const FixtureCrawl& fixture_crawl() {
  static const std::unique_ptr<FixtureCrawl> fixture = build_fixture_crawl();
  return *fixture;
}

// A crawl database of the current layout at `path` (its folder created),
// then `sql` run on it; closed when this returns. The empty layout is made
// once and copied.
inline void write_store(const std::filesystem::path& path, const std::string& sql) {
  static const mlk::testing::TempDir base_dir("mlk-views-layout");
  static const std::filesystem::path base = [] {
    const auto p = base_dir.file("crawl.duckdb");
    auto store = open_crawl_store(p);
    EXPECT_TRUE(store) << store.error().to_string();
    if (store) {
      EXPECT_TRUE(store->set_meta("schema_version", std::string(CRAWL_SCHEMA_VERSION)));
    }
    return p;
  }();
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
  if (sql.empty()) return;
  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto con = (*db)->connect();
  ASSERT_TRUE(con);
  auto st = con->execute(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().to_string();
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every regular file below `dir` with its bytes.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = file_bytes(entry.path());
  }
  return files;
}

// A JSON value in the text form of mlk::testing::query_rows ("NULL" for
// null, texts as they are, numbers and booleans as DuckDB prints them).
inline std::string cell_text(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// The members `keys` of each JSON row, as texts.
inline Rows json_rows(const Json& rows, const std::vector<std::string>& keys) {
  Rows out;
  for (const Json& row : rows) {
    std::vector<std::string> r;
    for (const std::string& k : keys) r.push_back(row.contains(k) ? cell_text(row.at(k)) : "<absent>");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace mlk::desktop_lib::testing
