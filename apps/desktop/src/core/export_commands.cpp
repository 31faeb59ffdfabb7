/*
 * Writes a crawl's data, a project's findings or a sitemap to a path the caller names. The
 * handlers settle early what can fail early, such as a crawl still running or an unknown format,
 * and gather their inputs; on_blocking_pool then hands the write to the pool and holds the calling
 * thread until it ends. Findings come from the application database, while the other two exports
 * work from the crawl's own file and so go through ensure_not_running first.
 */
#include "core/export_commands.h"

#include <exception>
#include <future>

#include <asio/post.hpp>

#include "engine/runtime.h"
#include "views/crawl_db.h"
#include "views/export.h"
#include "views/sitemap.h"

namespace mlk::desktop_lib {

namespace {

// Runs `job` (-> Result<T>) on the blocking pool and waits for it.
template <class Job>
auto on_blocking_pool(Job job) -> decltype(job()) {
  using R = decltype(job());
  std::promise<R> done;
  std::future<R> result = done.get_future();
  // `job` and `done` are captured by reference, which holds only because get() below keeps this
  // frame alive until a value is set. Calling this from a thread of the pool would tie that thread
  // up while it waits for another.
  asio::post(blocking_pool(), [&job, &done] {
    try {
      done.set_value(job());
    } catch (const std::exception& e) {
      // An Error that the job returns passes through unchanged; only an exception gets this
      // prefix. Catching here also keeps the exception from leaving the handler on a pool thread.
      done.set_value(Error(std::string("the export task failed: ") + e.what()));
    } catch (...) {
      done.set_value(Error("the export task failed"));
    }
  });
  return result.get();
}

// There is no condition on status, so fixed, ignored and accepted findings are exported along with
// the open ones, highest priority first. The list is complete in memory before the write starts,
// so the job needs no database handle.
Result<std::vector<FindingRow>> read_findings(AppState& state, std::int64_t project_id) {
  auto db = state.db();
  MLK_TRY_ASSIGN(Statement statement,
                 db->prepare("SELECT rule, severity, status, url, element, priority, importance, path_pattern,\n"
                             "                first_seen_crawl, last_seen_crawl, note\n"
                             "         FROM findings WHERE project_id = ? ORDER BY priority DESC"));
  MLK_TRY(statement.bind_int64(1, project_id));
  return statement.collect([](const Statement& row) -> Result<FindingRow> {
    FindingRow f;
    MLK_TRY_ASSIGN(f.rule, row.get_text(0));
    MLK_TRY_ASSIGN(f.severity, row.get_text(1));
    MLK_TRY_ASSIGN(f.status, row.get_text(2));
    MLK_TRY_ASSIGN(f.url, row.get_text(3));
    MLK_TRY_ASSIGN(f.element, row.get_text(4));
    MLK_TRY_ASSIGN(f.priority, row.get_double(5));
    MLK_TRY_ASSIGN(f.importance, row.get_double(6));
    MLK_TRY_ASSIGN(f.path_pattern, row.get_text(7));
    MLK_TRY_ASSIGN(f.first_seen_crawl, row.get_int64(8));
    MLK_TRY_ASSIGN(f.last_seen_crawl, row.get_int64(9));
    MLK_TRY_ASSIGN(f.note, row.get_opt_text(10));
    return f;
  });
}

Result<Url> crawl_start_url(AppState& state, std::int64_t crawl_id) {
  std::string config_text;
  {
    // The inner block gives the database handle back before the settings are parsed.
    auto db = state.db();
    MLK_TRY_ASSIGN(config_text, crawl_config_json(*db, crawl_id));
  }
  MLK_TRY_ASSIGN(CrawlConfig config, crawl_config_from_json(config_text));
  return config.start_url;
}

}  // namespace

Result<Json> export_crawl_handler(CommandContext& ctx) {
  MLK_TRY_ASSIGN(std::filesystem::path db_path, ensure_not_running(*ctx.state, ctx.args.integer("crawlId")));
  MLK_TRY_ASSIGN(ExportFormat format, parse_export_format(ctx.args.text("format")));
  std::string dataset = ctx.args.text("dataset");
  std::filesystem::path path = ctx.args.text("path");
  MLK_TRY_ASSIGN(std::uint64_t n,
                 on_blocking_pool([&] { return export_dataset(db_path, dataset, format, path); }));
  return Json(n);
}

// The format is parsed before the findings are read, so an unknown one costs no query.
Result<Json> export_findings_handler(CommandContext& ctx) {
  MLK_TRY_ASSIGN(ExportFormat format, parse_export_format(ctx.args.text("format")));
  MLK_TRY_ASSIGN(std::vector<FindingRow> findings, read_findings(*ctx.state, ctx.args.integer("projectId")));
  std::filesystem::path path = ctx.args.text("path");
  MLK_TRY_ASSIGN(std::uint64_t n,
                 on_blocking_pool([&] { return write_findings_export(findings, format, path); }));
  return Json(n);
}

Result<Json> generate_sitemap_handler(CommandContext& ctx) {
  const std::int64_t crawl_id = ctx.args.integer("crawlId");
  MLK_TRY_ASSIGN(std::filesystem::path db_path, ensure_not_running(*ctx.state, crawl_id));
  MLK_TRY_ASSIGN(Url start_url, crawl_start_url(*ctx.state, crawl_id));
  std::filesystem::path path = ctx.args.text("path");
  MLK_TRY_ASSIGN(SitemapCounts counts,
                 on_blocking_pool([&] { return write_sitemaps(db_path, path, start_url); }));
  // The order is part of the answer: 1200 URLs in 2 files give [1200, 2].
  return Json::array({counts.urls, counts.files});
}

void register_export_commands(Router& router) {
  router.set_handler("export_crawl", export_crawl_handler);
  router.set_handler("export_findings", export_findings_handler);
  router.set_handler("generate_sitemap", generate_sitemap_handler);
}

}  // namespace mlk::desktop_lib
