// Crawl-store write throughput: link rows (the widest buffered table that a
// page fills by the hundred) and resources rows, pushed page by page and
// written through flush_buffers into a real crawl.duckdb file.
//
// Usage: store_bench [pages] [links per page]   (defaults 2000 and 200)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/crawl_store.h"

namespace {

// CPU seconds of this process so far (all threads): unlike wall time, not
// inflated when the machine is busy.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Adds user and system time, then scales the microsecond parts to seconds: 1 s + 2 s and 300,000
  // + 400,000 µs give 3.7.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The steady clock never goes backwards, so a change of the system time during a run can't distort
// a difference.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(const mlk::Error& e) {
  std::fprintf(stderr, "store_bench: %s\n", e.to_string().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int links_per_page = argc > 2 ? std::atoi(argv[2]) : 200;
  // The process id keeps runs going on at the same time in separate directories; the removal below
  // clears what an earlier process with the same id may have left, so the row counts at the end
  // start from an empty store.
  const auto dir = std::filesystem::temp_directory_path() / ("mlk-store-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int rc = 0;
  {
    // The store, its connection and the count query live in this inner block, so they are
    // destroyed before the directory is removed below it.
    auto opened = mlk::open_crawl_store(dir / "crawl.duckdb");
    if (!opened) return fail(opened.error());
    mlk::CrawlStore store = std::move(opened).value();
    // SQL from the environment runs on the store's own connection before any row is pushed, so its
    // effect covers the whole measurement. A statement that fails ends the run.
    if (const char* extra = std::getenv("STORE_BENCH_SQL")) {
      if (auto st = store.connection().execute(extra); !st) return fail(st.error());
    }

    // Rows are built before timing so that only the store's work is measured.
    std::vector<std::vector<mlk::LinkRow>> page_links(pages);
    std::vector<mlk::ResourceRow> page_rows(pages);
    for (int p = 0; p < pages; ++p) {
      const std::string from = "https://www.example.com/category/page-" + std::to_string(p) + "?sort=asc";
      auto& links = page_links[p];
      links.reserve(links_per_page);
      for (int l = 0; l < links_per_page; ++l) {
        mlk::LinkRow link;
        link.from_url = from;
        // Consecutive pages share most of their targets: with 200 links, page 0 points to items 0
        // to 199 and page 1 to items 7 to 206, so 193 are the same.
        link.to_url = "https://www.example.com/products/item-" + std::to_string(p * 7 + l) + "/details";
        // The remainders mix the rows in fixed proportions. Of 200 links, 20 are images, 67 have
        // no text, 12 are nofollow and 40 lead outside the site.
        link.kind = l % 10 == 0 ? "img" : "a";
        if (l % 3 != 0) link.text = "Product number " + std::to_string(l) + " in stock";
        link.nofollow = l % 17 == 0;
        link.to_internal = l % 5 != 0;
        link.rendered_only = false;
        links.push_back(std::move(link));
      }
      mlk::ResourceRow r;
      r.url = from;
      r.internal = true;
      r.depth = 2;
      r.status = 200;
      r.content_type = "text/html; charset=utf-8";
      r.size_bytes = 48213;
      r.ttfb_ms = 87;
      r.title = "Category page " + std::to_string(p) + " | Example shop";
      r.meta_description = "Everything in category " + std::to_string(p) + ", sorted and filtered.";
      r.canonical = from;
      r.h1 = "Category " + std::to_string(p);
      r.h1_count = 1;
      r.h2_count = 4;
      r.word_count = 812;
      r.content_hash = "4f9a1c0b7e2d4a58b6c3d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0";
      r.indexable = true;
      r.found_via = "link";
      page_rows[p] = std::move(r);
    }

    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    double flush_seconds = 0;
    for (int p = 0; p < pages; ++p) {
      // Rows are moved, not copied, into the calls, so each prepared page can be pushed only once.
      store.push_resource(std::move(page_rows[p]));
      store.push_links(std::move(page_links[p]));
      // Checked after both pushes of a page, so a flush in this loop falls between pages. The time
      // is added up separately to show the flushes' share of the total.
      if (store.buffers_full()) {
        const auto before = std::chrono::steady_clock::now();
        if (auto st = store.flush_buffers(); !st) return fail(st.error());
        flush_seconds += seconds_since(before);
      }
    }
    const auto final_flush = std::chrono::steady_clock::now();
    // Writes what was pushed since the last flush in the loop; without it the counts below could
    // fall short of what was pushed.
    if (auto st = store.flush_buffers(); !st) return fail(st.error());
    flush_seconds += seconds_since(final_flush);
    const double total = seconds_since(start);
    // Both totals are read before the count query, which therefore costs the figures nothing.
    const double cpu = cpu_seconds() - cpu_start;

    auto q = store.connection().query("SELECT (SELECT count(*) FROM links), (SELECT count(*) FROM resources)");
    // A failed query reports its own error; one that succeeds without a row has none, so a message
    // is made for it.
    if (!q || !q->next()) return fail(q ? mlk::Error("no count") : q.error());
    const auto link_rows = *q->get_int64(0);
    const auto resource_rows = *q->get_int64(1);
    std::printf("pages %d, links per page %d\n", pages, links_per_page);
    std::printf("stored: %lld link rows, %lld resources rows\n", static_cast<long long>(link_rows),
                static_cast<long long>(resource_rows));
    std::printf("total %.3f s (flushes %.3f s)\n", total, flush_seconds);
    std::printf("cpu %.3f s (all threads)\n", cpu);
    std::printf("link rows/s (push + flush): %.0f\n", link_rows / total);
    std::printf("link rows per cpu second: %.0f\n", link_rows / cpu);
    std::printf("rows/s all tables: %.0f\n", (link_rows + resource_rows) / total);
    // The defaults must give 2000 * 200 = 400,000 link rows and 2000 resources rows. The cast
    // comes before the multiplication so that the product is computed in the wider type. A
    // mismatch exits with 2, apart from the 1 of an error, and the directory is still removed.
    if (link_rows != static_cast<long long>(pages) * links_per_page || resource_rows != pages) rc = 2;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
