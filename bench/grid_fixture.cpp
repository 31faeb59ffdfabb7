// Registers a large synthetic crawl as the completed crawl of a new project
// in an application-data folder, for the URLs grid's browser tests and the
// front-end grid benchmark.
//
//   grid_fixture <application-data folder> [--cache <file>] [--internal N] [--external N]
//                [--links-per-page N]
//
// Defaults: 1,000,000 internal and 200,000 external URLs (crawl_fixture.h,
// 22 links per internal page, extractors "price" and "sku"). The folder is
// the program's own: app.sqlite is created when missing and may be open in
// a running program (it is only appended to); the crawl's database goes to
// crawls/<crawl id>/crawl.duckdb. With --cache the database is built at that
// path once, and this and later runs put a symbolic link to it in the
// crawl's folder instead of building it again (about a minute).
// Prints {"project_id":…,"crawl_id":…,"total":…} on success.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "crawl_fixture.h"
#include "engine/settings.h"
#include "state/app_db.h"
#include "util/url.h"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& message) {
  std::fprintf(stderr, "grid_fixture: %s\n", message.c_str());
  return 1;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Builds the database at `path` through a temporary name, so an interrupted
// build never leaves a file that looks finished.
bool build_at(const fs::path& path, const mlk::bench::FixtureSize& size) {
  const fs::path partial = path.string() + ".partial";
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(partial.string() + ".wal", ec);
  if (!mlk::bench::build_crawl_fixture(partial, size)) return false;
  fs::rename(partial, path, ec);
  if (ec) {
    std::fprintf(stderr, "grid_fixture: rename %s: %s\n", partial.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grid_fixture <application-data folder> [--cache <file>] [--internal N] "
                         "[--external N] [--links-per-page N]\n");
    return 2;
  }
  const fs::path data_dir = argv[1];
  fs::path cache;
  mlk::bench::FixtureSize size{1000000, 200000, 22};
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--cache") == 0) {
      cache = argv[i + 1];
    } else if (std::strcmp(argv[i], "--internal") == 0) {
      size.internal = std::atoll(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--external") == 0) {
      size.external = std::atoll(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--links-per-page") == 0) {
      size.links_per_page = std::atoll(argv[i + 1]);
    } else {
      return fail(std::string("unknown option ") + argv[i]);
    }
  }
  if (size.internal < 1 || size.external < 0 || size.links_per_page < 1) {
    return fail("--internal and --links-per-page must be at least 1, --external at least 0");
  }

  auto start_url = mlk::parse_url("https://bench.test/");
  if (!start_url) return fail(start_url.error().to_string());
  mlk::CrawlConfig config = mlk::default_crawl_config(std::move(start_url).value());
  config.extractors = {{"price", mlk::ExtractorKind::css, ".price", std::nullopt},
                       {"sku", mlk::ExtractorKind::css, ".sku", std::nullopt}};
  const std::string config_json = mlk::crawl_config_to_json(config);
  const std::int64_t total = size.internal + size.external;

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail("create " + data_dir.string() + ": " + ec.message());
  auto opened = mlk::desktop_lib::open_app_db(data_dir);
  if (!opened) return fail(opened.error().to_string());
  mlk::desktop_lib::SqliteDb db = std::move(opened).value();

  const std::int64_t started = now_ms();
  auto project = db.prepare("INSERT INTO projects (name, start_url, config_json, created_at) VALUES (?, ?, ?, ?)");
  if (!project) return fail(project.error().to_string());
  if (auto st = project.value().execute("bench.test", "https://bench.test/", config_json, started); !st) {
    return fail(st.error().to_string());
  }
  const std::int64_t project_id = db.last_insert_rowid();
  // The crawl is registered as running while its data is written, so that a
  // program reading this folder meanwhile does not offer it yet.
  auto crawl = db.prepare(
      "INSERT INTO crawls (project_id, config_json, started_at, outcome, number) VALUES (?1, ?2, ?3, 'running', "
      "(SELECT coalesce(max(number), 0) + 1 FROM crawls WHERE project_id = ?1))");
  if (!crawl) return fail(crawl.error().to_string());
  if (auto st = crawl.value().execute(project_id, config_json, started); !st) return fail(st.error().to_string());
  const std::int64_t crawl_id = db.last_insert_rowid();

  const fs::path target = mlk::desktop_lib::crawl_db_path(data_dir, crawl_id);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("create " + target.parent_path().string() + ": " + ec.message());
  if (cache.empty()) {
    if (!build_at(target, size)) return 1;
  } else {
    if (!fs::exists(cache) && !build_at(cache, size)) return 1;
    fs::create_symlink(fs::absolute(cache), target, ec);
    if (ec) return fail("link " + target.string() + ": " + ec.message());
  }

  auto done = db.prepare(
      "UPDATE crawls SET outcome = 'completed', finished_at = ?, crawled = ?, errors = ?, internal_urls = ?, "
      "url_limit_reached = 0, critical = 0, warning = 0, notice = 0, findings_new = 0, findings_fixed = 0, "
      "findings_regressed = 0 WHERE id = ?");
  if (!done) return fail(done.error().to_string());
  if (auto st = done.value().execute(now_ms(), total, total / 997, size.internal, crawl_id); !st) {
    return fail(st.error().to_string());
  }
  std::printf("{\"project_id\":%lld,\"crawl_id\":%lld,\"total\":%lld}\n", static_cast<long long>(project_id),
              static_cast<long long>(crawl_id), static_cast<long long>(total));
  return 0;
}
