#include "core/events.h"

#include <nlohmann/json.hpp>

namespace mlk::desktop_lib {

std::string crawl_progress_payload(std::int64_t crawl_id, std::int64_t project_id, const CrawlProgress& progress) {
  // The progress object is already compact JSON: splice it in rather than
  // parse it back into a tree.
  std::string out = "{\"crawl_id\":" + std::to_string(crawl_id) + ",\"project_id\":" + std::to_string(project_id) +
                    ",\"progress\":";
  out += crawl_progress_to_json(progress);
  out += '}';
  return out;
}

std::string crawl_finished_payload(std::int64_t crawl_id, std::int64_t project_id, std::string_view outcome,
                                   std::string_view error) {
  nlohmann::ordered_json j;
  j["crawl_id"] = crawl_id;
  j["project_id"] = project_id;
  j["outcome"] = outcome;
  if (!error.empty()) j["error"] = error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ProgressCallback emit_progress(AppHandle& app, std::int64_t crawl_id, std::int64_t project_id) {
  return [&app, crawl_id, project_id](const CrawlProgress& progress) {
    try {
      app.emit(kCrawlProgressEvent, crawl_progress_payload(crawl_id, project_id, progress));
    } catch (...) {
      // A report that cannot be built or sent is dropped; the crawl goes on.
    }
  };
}

void emit_crawl_finished(const AppHandle& app, std::int64_t crawl_id, std::int64_t project_id,
                         std::string_view outcome, std::string_view error) {
  try {
    app.emit(kCrawlFinishedEvent, crawl_finished_payload(crawl_id, project_id, outcome, error));
  } catch (...) {
    // Nothing to retry: the outcome is in the database.
  }
}

}  // namespace mlk::desktop_lib
