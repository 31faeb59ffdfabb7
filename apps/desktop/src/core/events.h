// The two crawl events and their payloads, sent to every window through the
// application handle's emitter.
//
// - "crawl-progress" {crawl_id, project_id, progress}: `progress` is the
//   engine's CrawlProgress in its JSON form (crawl_progress_to_json), with
//   the fetches since the previous report in `recent` ([] when none).
// - "crawl-finished" {crawl_id, project_id, outcome[, error]}: sent once per
//   crawl task, as its last step, with the outcome it recorded; `error`, only
//   when a resumed run could not go on and left the crawl paused, says why.
// Payloads are compact JSON in this key order. Emitting only hands the text
// to the handle's listeners, which queue it: it never waits on a window or a
// client, and a failure to send is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/crawl.h"
#include "state/app_state.h"

namespace mlk::desktop_lib {

inline constexpr std::string_view kCrawlProgressEvent = "crawl-progress";
inline constexpr std::string_view kCrawlFinishedEvent = "crawl-finished";

std::string crawl_progress_payload(std::int64_t crawl_id, std::int64_t project_id, const CrawlProgress& progress);
std::string crawl_finished_payload(std::int64_t crawl_id, std::int64_t project_id, std::string_view outcome,
                                   std::string_view error = {});

// The progress callback of one crawl run: each report becomes one
// "crawl-progress" event. `app` must outlive the run.
ProgressCallback emit_progress(AppHandle& app, std::int64_t crawl_id, std::int64_t project_id);

void emit_crawl_finished(const AppHandle& app, std::int64_t crawl_id, std::int64_t project_id,
                         std::string_view outcome, std::string_view error = {});

}  // namespace mlk::desktop_lib
