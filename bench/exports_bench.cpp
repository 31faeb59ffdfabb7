// Exports of a large crawl: the urls dataset to CSV or xlsx, or the sitemap.
//
//   exports_bench <database path> <output folder> csv|xlsx|parquet|sitemap
//   exports_bench <database path> <output folder> sql <statement> [memory_limit threads]
//
// The sql form profiles statements on the export's connection (the crawl
// attached as c, the export's memory budget and a fresh spill folder, or the
// budget given): each statement's time and the resident size after it, then
// the first rows of the last one's answer, e.g. an EXPLAIN ANALYZE of a
// dataset's COPY.
//
// The database is the synthetic 1,000,000-URL crawl that views_bench builds
// (run it once first). One export per run, so the peak RSS reported (the
// process's maximum resident size) belongs to that export alone. Reported:
// rows (or URLs and files), wall time, rows per second, peak RSS.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "util/url.h"
#include "views/crawl_db.h"
#include "views/export.h"
#include "views/sitemap.h"

namespace {

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The resident size now (VmRSS), in MB.
double rss_mb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
  std::fclose(f);
  return kb / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mlk::desktop_lib;
  if (argc < 4 || (std::string(argv[3]) == "sql" ? argc != 5 && argc != 7 : argc != 4)) {
    std::fprintf(stderr,
                 "usage: exports_bench <database path> <output folder> csv|xlsx|parquet|sitemap\n"
                 "       exports_bench <database path> <output folder> sql <statement> [memory_limit threads]\n");
    return 2;
  }
  const std::filesystem::path db = argv[1];
  // Exports write to full paths only.
  const std::filesystem::path out = std::filesystem::absolute(argv[2]);
  const std::string mode = argv[3];
  if (!std::filesystem::exists(db)) {
    std::fprintf(stderr, "%s does not exist: build it with views_bench first\n", db.c_str());
    return 2;
  }
  std::filesystem::create_directories(out);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t rows = 0;
  std::string extra;
  if (mode == "sql") {
    const std::filesystem::path spill = out / "spill";
    std::filesystem::remove_all(spill);
    std::filesystem::create_directories(spill);
    auto db_con = attach_crawl_db(db);
    if (!db_con) {
      std::fprintf(stderr, "attach: %s\n", db_con.error().to_string().c_str());
      return 1;
    }
    const std::string memory = argc == 7 ? argv[5] : "256MB";
    const std::string threads = argc == 7 ? argv[6] : "2";
    std::string limits = "SET memory_limit = '" + memory + "'; SET threads = " + threads +
                         "; SET temp_directory = " + sql_quote(spill.string()) + ";";
    if (auto st = db_con->connection.execute(limits); !st) {
      std::fprintf(stderr, "settings: %s\n", st.error().to_string().c_str());
      return 1;
    }
    // Statement by statement, each with its time and the process's resident
    // size after it; the last one's answer is printed.
    auto statements = db_con->connection.extract_statements(argv[4]);
    if (!statements || statements->size() == 0) {
      std::fprintf(stderr, "sql: %s\n", statements ? "no statement" : statements.error().to_string().c_str());
      return 1;
    }
    mlk::Result<mlk::QueryResult> result = mlk::Error("no statement");
    for (std::size_t i = 0; i < statements->size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto prepared = statements->prepare(i);
      if (prepared) result = prepared->run();
      if (!prepared || !result) {
        std::fprintf(stderr, "sql: statement %zu: %s\n", i + 1,
                     (prepared ? result.error() : prepared.error()).to_string().c_str());
        return 1;
      }
      std::printf("[statement %zu] %.2f s, RSS %.0f MB, peak %.0f MB\n", i + 1,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), rss_mb(),
                  peak_rss_mb());
    }
    while (result->next() && rows < 50) {
      ++rows;
      for (std::size_t c = 0; c < result->column_count(); ++c)
        std::printf("%s%s", c ? " | " : "", result->is_null(c) ? "NULL" : result->text(c).c_str());
      std::printf("\n");
    }
    std::filesystem::remove_all(spill);
  } else if (mode == "csv" || mode == "xlsx" || mode == "parquet") {
    const ExportFormat format = mode == "csv"    ? ExportFormat::csv
                                : mode == "xlsx" ? ExportFormat::xlsx
                                                 : ExportFormat::parquet;
    auto n = export_dataset(db, "urls", format, out / ("urls." + mode));
    if (!n) {
      std::fprintf(stderr, "export: %s\n", n.error().to_string().c_str());
      return 1;
    }
    rows = *n;
  } else if (mode == "sitemap") {
    auto start_url = mlk::parse_url("https://bench.test/");
    auto r = write_sitemaps(db, out / "sitemap.xml", *start_url);
    if (!r) {
      std::fprintf(stderr, "sitemap: %s\n", r.error().to_string().c_str());
      return 1;
    }
    rows = r->urls;
    extra = ", " + std::to_string(r->files) + " files";
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %llu rows%s in %.2f s, %.0f rows/s, peak RSS %.0f MB\n", mode.c_str(),
              static_cast<unsigned long long>(rows), extra.c_str(), secs, static_cast<double>(rows) / secs,
              peak_rss_mb());
  return 0;
}
