// The crawl task: one engine run of one crawl and the recording of its result.
//
// spawn_crawl_task starts run_crawl_task on a thread of its own (the engine
// run blocks it for the whole crawl; the command thread never does). The
// task co-owns the application state; the application handle, through which
// it emits, lives as long as the process. In order:
//   0. It waits until the command that launched it has been answered (the
//      `answered` gate), so no event of the crawl overtakes that answer.
//   1. A resumed run first stops the SQL console's queries on the crawl's
//      file (stop_sql_queries), which the run is about to write. Then
//      run_crawl with the crawl's settings, browser path, control byte and
//      db path; progress goes out as "crawl-progress". An exception of the
//      engine is taken as its error.
//   2-3. Under the database lock, one of: a resumed run that failed without
//      changing the crawl file (it could not be opened, a reader held it,
//      its stored state could not be read): the crawl stays paused with its
//      counts as they were, and kResumeFailedMessage with the error goes to
//      standard error and with "crawl-finished"; any other engine error:
//      "crawl {} failed: {}" on standard error and finish_crawl "failed"
//      0/0; paused: outcome 'paused' with the counts, nothing else;
//      completed or stopped: the findings reconciliation, the summary and
//      finish_crawl with the engine's outcome, or on any failure "crawl {}:
//      saving findings failed: {}" and finish_crawl "failed" with the run's
//      counts. A failed paused update or failure finish_crawl logs "crawl
//      {}: recording the outcome failed: {}".
//   4. The running-crawls entry is removed only while it still holds this
//      task's control byte (a newer launch of the crawl keeps its own).
//   5. Retention for the project unless paused ("retention for project {}
//      failed: {}" on failure).
//   6. "crawl-finished" with the outcome text (and the error of a resume
//      that left the crawl paused).
//
// Reconciliation, in one transaction: findings are keyed by (rule, url,
// element); the first issue row of a key decides its severity. A known key
// gets the sighting columns (last_seen_crawl, severity, importance, priority,
// path_pattern) and fixed becomes regressed; a new key is inserted open; an
// open or regressed finding not seen becomes fixed. Ignored, accepted and
// findings whose status text is unknown keep their status. Any failure rolls
// the whole transaction back.
//
// A partial crawl (stopped, or the URL limit reached) saw only part of the
// site, so it changes a finding only on evidence it holds
// (analysis/finding_evidence.h): an open or regressed finding it did not see
// becomes fixed only when the crawl database proves it gone (its page was
// fetched and, for a rule about another URL, that URL's result is in too, or
// the page no longer refers to it; a duplicate only when the page can no
// longer be one); and an issue that pages it did not fetch could withdraw
// (orphan-page, few-inlinks) neither adds, regresses nor updates a finding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/finding_evidence.h"
#include "core/router.h"
#include "engine/crawl.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

// Followed by the run's error.
inline constexpr std::string_view kResumeFailedMessage = "The crawl could not be resumed and stays paused: ";

// How a crawl task starts; the byte values are stored nowhere but fixed.
enum class RunMode : std::uint8_t {
  new_crawl = 0,          // control 0, a new run
  resume = 1,             // control 0, resumes from the stored frontier
  resume_and_finish = 2,  // control 1: nothing more is fetched, ends stopped
};

// Everything one task owns.
struct CrawlTask {
  std::int64_t crawl_id = 0;
  std::int64_t project_id = 0;
  CrawlConfig settings;
  std::filesystem::path db_path;
  std::optional<std::string> browser_path;
  std::shared_ptr<CrawlControl> control;
  RunMode mode = RunMode::new_crawl;
  // Opened once the launching command's answer is out; null: no wait.
  std::shared_ptr<Gate> answered;
};

// The task body (see the header comment); blocks for the whole crawl.
void run_crawl_task(AppHandle& app, std::shared_ptr<AppState> state, CrawlTask task);

// Runs run_crawl_task on a new thread and returns at once; the error when
// the thread cannot be started (the task then never ran).
Status spawn_crawl_task(AppHandle& app, std::shared_ptr<AppState> state, CrawlTask task);

// Blocks until every crawl task of the process has ended and released what
// it held.
void wait_for_crawl_tasks();

// "UPDATE crawls SET finished_at = ?, outcome = ?, crawled = ?, errors = ?
// WHERE id = ?" with the current time.
Status finish_crawl(SqliteDb& db, std::int64_t crawl_id, std::string_view outcome, std::int64_t crawled,
                    std::int64_t errors);

// (clamp(importance, 0, 1) * 0.75 + 0.25) * weight, weight 100 for
// "critical", 30 for "warning", 10 otherwise. NaN counts as 0.
double finding_priority(double importance, std::string_view severity);

// The shape of a URL's path: "/" for no segment; else each segment as "/"
// and the segment, or "*" for the last one and any holding an ASCII digit;
// a trailing "/" is kept. A text that does not parse as a URL is taken whole.
std::string path_pattern_of(std::string_view url);

// Which of the given findings (open or regressed, and absent from the issue
// rows) the crawl proves gone, in the order given.
using ProvenGone = std::function<Result<std::vector<bool>>(std::span<const FindingKeyView>)>;

struct ReconcileInput {
  std::int64_t project_id = 0;
  std::int64_t crawl_id = 0;
  const std::vector<IssueKeyRow>* issue_rows = nullptr;
  const std::unordered_map<std::string, double>* importance_by_url = nullptr;
  // Stopped, or the URL limit reached.
  bool partial = false;
  // Asked once, after a partial crawl with such findings; none: nothing is
  // proven gone. Its failure fails the reconciliation.
  ProvenGone proven_gone;
};

struct ReconcileCounts {
  std::int64_t findings_new = 0;
  std::int64_t findings_fixed = 0;
  std::int64_t findings_regressed = 0;
};

// The findings reconciliation on a connection the caller holds (see the
// header comment). Null pointers in `input` read as empty.
Result<ReconcileCounts> reconcile_findings(SqliteDb& db, const ReconcileInput& input);

}  // namespace mlk::desktop_lib
