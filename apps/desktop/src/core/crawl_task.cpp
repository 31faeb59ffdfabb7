/*
 * Runs a crawl on its own detached thread and turns what the engine returns into database rows.
 * The thread waits for the command's answer, lets the engine work on the crawl's own database
 * file, records the outcome under the application's database lock, gives up its control byte and
 * reports the end last. For a run that was not paused, the issues found are compared with the
 * project's stored findings in one SQLite transaction, so new, regressed and fixed findings are
 * saved together or not at all. A process-wide count of live threads lets a caller wait until they
 * have ended.
 */
#include "core/crawl_task.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "core/events.h"
#include "core/retention.h"
#include "engine/scope.h"
#include "store/duckdb.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/url.h"
#include "views/crawl_db.h"
#include "views/sql_console.h"

namespace mlk::desktop_lib {

namespace {

// ---- live tasks ------------------------------------------------------------

struct LiveTasks {
  std::mutex mu;
  std::condition_variable cv;
  // Tasks spawned and not yet ended, guarded by mu. It goes up before the thread is created and
  // down as the thread's last step.
  std::size_t count = 0;
};

// Never destroyed: a task thread may still be ending while the process exits.
LiveTasks& live_tasks() {
  static LiveTasks* tasks = new LiveTasks;
  return *tasks;
}

// ---- findings --------------------------------------------------------------

struct FindingKey {
  // These three texts identify a finding within its project. Severity is left out on purpose of
  // identity: when it changes, the same finding is updated instead of a second one being added.
  std::string rule;
  std::string url;
  std::string element;
  friend bool operator==(const FindingKey&, const FindingKey&) = default;
};

struct FindingKeyHash {
  std::size_t operator()(const FindingKey& k) const noexcept {
    const std::hash<std::string_view> h;
    // The seed so far is shifted into each step, so the position of a text matters and swapping
    // url and element normally gives another hash.
    std::size_t seed = h(k.rule);
    seed ^= h(k.url) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.element) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

struct KnownFinding {
  // 0 for an entry made up during the reconciliation for an issue that has no row; such an entry
  // is marked seen, so the id never reaches a statement.
  std::int64_t id = 0;
  // None for a status text without a code: such a finding keeps its status.
  std::optional<FindingStatus> status;
  // Handled by an issue row of this reconciliation (or inserted by it).
  bool seen = false;
};

using FindingMap = std::unordered_map<FindingKey, KnownFinding, FindingKeyHash>;

Result<FindingMap> load_findings(SqliteDb& db, std::int64_t project_id) {
  MLK_TRY_ASSIGN(Statement q, db.prepare("SELECT id, rule, url, element, status FROM findings WHERE project_id = ?"));
  MLK_TRY(q.bind_all(project_id));
  FindingMap map;
  for (;;) {
    MLK_TRY_ASSIGN(bool row, q.step());
    if (!row) break;
    FindingKey key;
    KnownFinding known;
    MLK_TRY_ASSIGN(known.id, q.get_int64(0));
    MLK_TRY_ASSIGN(key.rule, q.get_text(1));
    MLK_TRY_ASSIGN(key.url, q.get_text(2));
    MLK_TRY_ASSIGN(key.element, q.get_text(3));
    MLK_TRY_ASSIGN(std::string status, q.get_text(4));
    // An unknown status text gives none. Sightings of such a finding are still recorded, but it is
    // neither reopened nor marked fixed.
    known.status = parse_finding_status(status);
    map.emplace(std::move(key), known);
  }
  return map;
}

// Binds, runs to the end and rewinds, so the statement serves the next row
// also after a failure.
template <class... Args>
Status run_prepared(Statement& statement, const Args&... args) {
  Status st = statement.execute(args...);
  statement.reset();
  return st;
}

// Prepared once for a reconciliation and run again for each row. The values are bound by position,
// so the argument order at each call must match the SQL.
struct FindingStatements {
  Statement sighting;
  Statement status;
  Statement insert;
};

Result<FindingStatements> prepare_finding_statements(SqliteDb& db) {
  FindingStatements s;
  MLK_TRY_ASSIGN(s.sighting, db.prepare("UPDATE findings SET last_seen_crawl = ?, severity = ?, importance = ?, "
                                        "priority = ?, path_pattern = ? WHERE id = ?"));
  MLK_TRY_ASSIGN(s.status,
                 db.prepare("UPDATE findings SET status = ?, status_crawl = ?, status_changed_at = ? WHERE id = ?"));
  MLK_TRY_ASSIGN(s.insert, db.prepare("INSERT INTO findings (project_id, rule, url, element, severity, status, "
                                      "first_seen_crawl, last_seen_crawl, status_crawl, status_changed_at, "
                                      "importance, priority, path_pattern) "
                                      "VALUES (?, ?, ?, ?, ?, 'open', ?, ?, ?, ?, ?, ?, ?)"));
  return s;
}

// Whether each rule's issues found by a partial crawl count, by rule id.
class PartialRowRules {
 public:
  bool holds(const std::string& rule) {
    auto it = known_.find(rule);
    // The rule is asked about once and the answer kept, since a crawl can bring many issues of the
    // same rule.
    if (it == known_.end()) it = known_.emplace(rule, found_issue_holds_when_partial(rule)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, bool> known_;
};

// Steps 3 to 6 of the reconciliation, inside the open transaction.
Result<ReconcileCounts> apply_findings(SqliteDb& db, const ReconcileInput& in, FindingMap& known,
                                       std::int64_t now) {
  // Absent inputs count as empty. After a full crawl that is a strong statement: with no rows at
  // all, the open and regressed findings of the project are all marked fixed.
  static const std::vector<IssueKeyRow> no_rows;
  static const std::unordered_map<std::string, double> no_importance;
  const auto& rows = in.issue_rows ? *in.issue_rows : no_rows;
  const auto& importance_by_url = in.importance_by_url ? *in.importance_by_url : no_importance;

  MLK_TRY_ASSIGN(FindingStatements s, prepare_finding_statements(db));
  ReconcileCounts counts;
  const std::string_view fixed = finding_status_text(FindingStatus::fixed);
  const std::string_view regressed = finding_status_text(FindingStatus::regressed);
  PartialRowRules partial_rows;

  FindingKey key;
  for (const IssueKeyRow& row : rows) {
    key.rule = row.rule;
    key.url = row.url;
    key.element = row.element;
    auto it = known.find(key);
    // A key that comes up again in the same run is skipped, so an issue listed twice gives one
    // insert or one update and is counted once.
    if (it != known.end() && it->second.seen) continue;

    // An issue that pages the crawl did not fetch could withdraw is no
    // evidence either way: the finding, if any, stays as it is.
    if (in.partial && !partial_rows.holds(row.rule)) {
      if (it != known.end()) {
        // Marked seen though nothing is written, which keeps the finding out of the search for
        // fixed ones below.
        it->second.seen = true;
      } else {
        // The placeholder makes later rows with this key stop at the seen check.
        known.emplace(key, KnownFinding{0, std::nullopt, true});
      }
      continue;
    }

    // A page without a known importance counts as 0, which still leaves its findings a quarter of
    // their severity's weight.
    double importance = 0;
    if (auto imp = importance_by_url.find(row.url); imp != importance_by_url.end()) importance = imp->second;
    // SQLite keeps a NaN as NULL, which the NOT NULL column refuses.
    if (std::isnan(importance)) importance = 0;
    const double priority = finding_priority(importance, row.severity);
    const std::string pattern = path_pattern_of(row.url);

    if (it != known.end()) {
      KnownFinding& f = it->second;
      f.seen = true;
      // Written whatever the status is, so a finding that is neither open nor fixed also keeps its
      // last sighting and priority up to date.
      MLK_TRY(run_prepared(s.sighting, in.crawl_id, row.severity, importance, priority, pattern, f.id));
      // Only a fixed finding that turns up again changes status here; an open or regressed one
      // stays so and keeps the crawl and time of its last change.
      if (f.status == FindingStatus::fixed) {
        MLK_TRY(run_prepared(s.status, regressed, in.crawl_id, now, f.id));
        f.status = FindingStatus::regressed;
        ++counts.findings_regressed;
      }
      continue;
    }
    // The crawl id is bound three times: first seen, last seen and the crawl that set the status.
    MLK_TRY(run_prepared(s.insert, in.project_id, row.rule, row.url, row.element, row.severity, in.crawl_id,
                         in.crawl_id, in.crawl_id, now, importance, priority, pattern));
    ++counts.findings_new;
    // Added at once, so that a later row with the same key finds it seen instead of inserting it
    // again.
    known.emplace(key, KnownFinding{db.last_insert_rowid(), FindingStatus::open, true});
  }

  // The open and regressed findings not seen, in id order: the updates then
  // walk the table instead of jumping about.
  std::vector<std::pair<std::int64_t, const FindingKey*>> unseen;
  for (const auto& [k, f] : known) {
    if (f.seen) continue;
    if (f.status != FindingStatus::open && f.status != FindingStatus::regressed) continue;
    // Pointers to the keys stay valid because nothing is added to the map from here on.
    unseen.emplace_back(f.id, &k);
  }
  // Pairs compare by id first, and row ids are unique, so the pointers never decide the order.
  std::sort(unseen.begin(), unseen.end());
  // A full crawl proves by silence: what it did not find is gone. A partial one starts with
  // nothing gone, and without a proven_gone function it fixes nothing.
  std::vector<bool> gone(unseen.size(), !in.partial);
  if (in.partial && in.proven_gone && !unseen.empty()) {
    std::vector<FindingKeyView> views;
    views.reserve(unseen.size());
    for (const auto& [id, k] : unseen) views.push_back(FindingKeyView{k->rule, k->url, k->element});
    MLK_TRY_ASSIGN(gone, in.proven_gone(views));
    // The answers are matched to the findings by position, so another length would mark the wrong
    // ones; the error makes the caller roll everything back.
    if (gone.size() != unseen.size()) return Error("the evidence of the findings does not match them");
  }
  for (std::size_t i = 0; i < unseen.size(); ++i) {
    if (!gone[i]) continue;
    MLK_TRY(run_prepared(s.status, fixed, in.crawl_id, now, unseen[i].first));
    ++counts.findings_fixed;
  }
  return counts;
}

Status write_summary(SqliteDb& db, std::int64_t crawl_id, const CrawlRunResult& run, const ReconcileCounts& c) {
  std::int64_t critical = 0, warning = 0, notice = 0;
  if (run.issue_rows) {
    // Counts rows, not distinct findings: an issue listed twice adds two here but one at most to
    // the findings counts. A severity other than these three is counted nowhere.
    for (const IssueKeyRow& row : *run.issue_rows) {
      if (row.severity == "critical") {
        ++critical;
      } else if (row.severity == "warning") {
        ++warning;
      } else if (row.severity == "notice") {
        ++notice;
      }
    }
  }
  const auto internal_urls = static_cast<std::int64_t>(run.internal_urls ? run.internal_urls->size() : 0);
  MLK_TRY_ASSIGN(Statement q, db.prepare("UPDATE crawls SET url_limit_reached = ?, internal_urls = ?, critical = ?, "
                                         "warning = ?, notice = ?, findings_new = ?, findings_fixed = ?, "
                                         "findings_regressed = ? WHERE id = ?"));
  return q.execute(run.url_limit_reached, internal_urls, critical, warning, notice, c.findings_new, c.findings_fixed,
                   c.findings_regressed, crawl_id);
}

// The evidence of a partial crawl, read from its database (closed by the
// engine by now; no one else writes it), ATTACHed read-only to an in-memory
// database that holds the findings to judge.
Result<std::vector<bool>> proven_gone_by_crawl(const std::filesystem::path& db_path,
                                               std::span<const FindingKeyView> findings) {
  // The inner function gathers both ways to fail, attaching and judging, so that one place adds
  // the context. The attached database also goes out of scope there, before the result is passed
  // on.
  Result<std::vector<bool>> judged = [&]() -> Result<std::vector<bool>> {
    MLK_TRY_ASSIGN(AttachedCrawlDb crawl, attach_crawl_db(db_path));
    return proven_gone(crawl.connection, findings, "c");
  }();
  if (!judged) return std::move(judged).error().context("reading what the crawl proves");
  return judged;
}

std::string crawl_prefix(std::int64_t crawl_id) { return "crawl " + std::to_string(crawl_id); }

void log_recording_failed(std::int64_t crawl_id, const Status& st) {
  if (!st) log_line(crawl_prefix(crawl_id) + ": recording the outcome failed: " + st.error().to_string());
}

struct Recorded {
  std::string outcome;
  // Why a resumed run left the crawl paused; empty otherwise.
  std::string error;
};

// Step 3: records the run under the database lock. `untouched`: the run
// failed without changing the crawl file.
Recorded record_result(AppState& state, const CrawlTask& task, Result<CrawlRunResult>& run, bool untouched) {
  const std::int64_t id = task.crawl_id;
  // Held until this function returns, so no other command sees the findings saved while the
  // crawl's row still says running.
  auto db = state.db();
  if (!run && untouched && task.mode != RunMode::new_crawl) {
    // The crawl is as its last run left it, and can be resumed again once
    // whatever stopped this run (a reader holding the file, say) has gone.
    Recorded kept{"paused", std::string(kResumeFailedMessage) + run.error().to_string()};
    log_line(crawl_prefix(id) + ": " + kept.error);
    // MLK_TRY_ASSIGN leaves the enclosing function with an error, which Recorded cannot carry; the
    // inner function gives it a Status to return. The same form is used below.
    Status st = [&]() -> Status {
      MLK_TRY_ASSIGN(Statement q, db->prepare("UPDATE crawls SET outcome = 'paused' WHERE id = ?"));
      return q.execute(id);
    }();
    log_recording_failed(id, st);
    return kept;
  }
  if (!run) {
    log_line(crawl_prefix(id) + " failed: " + run.error().to_string());
    log_recording_failed(id, finish_crawl(*db, id, "failed", 0, 0));
    return {"failed", {}};
  }
  const CrawlRunResult& r = *run;
  const auto crawled = static_cast<std::int64_t>(r.final_progress.crawled);
  const auto errors = static_cast<std::int64_t>(r.final_progress.errors);
  // A pause is not an end: the counts so far are kept, but no finish time is set and no findings
  // are compared, since the crawl may still reach the pages it has not fetched.
  if (r.outcome == RunOutcome::paused) {
    Status st = [&]() -> Status {
      MLK_TRY_ASSIGN(Statement q, db->prepare("UPDATE crawls SET outcome = 'paused', crawled = ?, errors = ? "
                                              "WHERE id = ?"));
      return q.execute(crawled, errors, id);
    }();
    log_recording_failed(id, st);
    return {"paused", {}};
  }
  const std::string outcome(run_outcome_name(r.outcome));
  Status st = [&]() -> Status {
    ReconcileInput in;
    in.project_id = task.project_id;
    in.crawl_id = id;
    // Pointers into the run's result, which the caller keeps alive for the whole call.
    in.issue_rows = r.issue_rows ? &*r.issue_rows : nullptr;
    in.importance_by_url = r.importance_by_url ? &*r.importance_by_url : nullptr;
    // A crawl that ended by itself is still partial when it hit its URL limit, because pages were
    // left out just as after a stop.
    in.partial = r.outcome == RunOutcome::stopped || r.url_limit_reached;
    in.proven_gone = [&task](std::span<const FindingKeyView> findings) {
      return proven_gone_by_crawl(task.db_path, findings);
    };
    MLK_TRY_ASSIGN(ReconcileCounts counts, reconcile_findings(*db, in));
    MLK_TRY(write_summary(*db, id, r, counts));
    return finish_crawl(*db, id, outcome, crawled, errors);
  }();
  if (st) return {outcome, {}};
  log_line(crawl_prefix(id) + ": saving findings failed: " + st.error().to_string());
  // The crawl itself ran, so its counts are kept although the outcome becomes failed.
  log_recording_failed(id, finish_crawl(*db, id, "failed", crawled, errors));
  return {"failed", {}};
}

Result<CrawlRunResult> run_engine(AppHandle& app, const CrawlTask& task) {
  // Turns an exception into an error, so that a run that throws is recorded like one that returns
  // a failure and its row does not stay running.
  try {
    return run_crawl(task.settings, task.browser_path, emit_progress(app, task.crawl_id, task.project_id),
                     task.mode != RunMode::new_crawl, task.db_path, task.control);
  } catch (const std::exception& e) {
    return Error(e.what()).context("crawl run failed");
  } catch (...) {
    return Error("unknown fault").context("crawl run failed");
  }
}

}  // namespace

void run_crawl_task(AppHandle& app, std::shared_ptr<AppState> state, CrawlTask task) {
  // Lets the command answer first, so the window knows the crawl's id before events about it
  // arrive.
  if (task.answered) task.answered->wait();
  std::optional<DatabaseFileStamp> before;
  if (task.mode != RunMode::new_crawl) {
    // The console does not read a running crawl: its queries on the file
    // are stopped first, so that none of them holds it when the run opens
    // it for writing.
    (void)stop_sql_queries(task.db_path, kSqlResumedMessage);
    // Taken after the queries were told to stop and right before the run, so a difference
    // afterwards points to the run. A new crawl has no stamp and is never treated as untouched.
    before = database_file_stamp(task.db_path);
  }
  Result<CrawlRunResult> run = run_engine(app, task);
  const bool untouched = !run && before && *before == database_file_stamp(task.db_path);
  const Recorded recorded = record_result(*state, task, run, untouched);
  const std::string& outcome = recorded.outcome;
  // Comes after the row is written and the database lock released, and before the finished event,
  // so whoever reacts to the event finds the crawl no longer registered.
  state->end_running(task.crawl_id, task.control);
  // A paused crawl has not ended, so it does not set off retention. A failure of retention is
  // logged and leaves the crawl's outcome as it is.
  if (outcome != "paused") {
    Status st = apply_retention(*state, task.project_id);
    if (!st) {
      log_line("retention for project " + std::to_string(task.project_id) + " failed: " + st.error().to_string());
    }
  }
  emit_crawl_finished(app, task.crawl_id, task.project_id, outcome, recorded.error);
}

Status spawn_crawl_task(AppHandle& app, std::shared_ptr<AppState> state, CrawlTask task) {
  LiveTasks& live = live_tasks();
  {
    std::lock_guard lock(live.mu);
    // Counted before the thread starts; otherwise a wait right after this call could see 0 and
    // return while the task is about to run.
    ++live.count;
  }
  auto done = [&live] {
    {
      std::lock_guard lock(live.mu);
      --live.count;
    }
    live.cv.notify_all();
  };
  try {
    // The application handle is captured by reference and the thread is detached, so the handle
    // must outlive the task; wait_for_crawl_tasks is the way to make sure of that.
    std::thread([&app, done, state = std::move(state), task = std::move(task)]() mutable {
      // Copied first, because the task has been moved away by the time a handler below needs the
      // id for its message.
      const std::int64_t crawl_id = task.crawl_id;
      try {
        // Moved into the call: the state and the task are released before
        // the count goes down.
        run_crawl_task(app, std::move(state), std::move(task));
      } catch (const std::exception& e) {
        log_line(crawl_prefix(crawl_id) + ": the crawl task failed: " + e.what());
      } catch (...) {
        log_line(crawl_prefix(crawl_id) + ": the crawl task failed");
      }
      // Outside the try block, so the count also goes down after a task that threw.
      done();
    }).detach();
  } catch (const std::exception& e) {
    // The thread was never created and cannot call this itself; without it the count would stay up
    // and a wait would never end.
    done();
    return Error(std::string("cannot start the crawl task: ") + e.what());
  }
  return ok();
}

void wait_for_crawl_tasks() {
  LiveTasks& live = live_tasks();
  std::unique_lock lock(live.mu);
  // Returns at once when no task is live. The lock is released while waiting, which the ending
  // tasks need to lower the count.
  live.cv.wait(lock, [&live] { return live.count == 0; });
}

Status finish_crawl(SqliteDb& db, std::int64_t crawl_id, std::string_view outcome, std::int64_t crawled,
                    std::int64_t errors) {
  MLK_TRY_ASSIGN(Statement q,
                 db.prepare("UPDATE crawls SET finished_at = ?, outcome = ?, crawled = ?, errors = ? WHERE id = ?"));
  // Sets the finish time along with the outcome, so it is for crawls that have ended and not for
  // pauses. The callers here hold the database lock.
  return q.execute(unix_millis(), outcome, crawled, errors, crawl_id);
}

double finding_priority(double importance, std::string_view severity) {
  double clamped = std::isnan(importance) ? 0.0 : importance;
  if (clamped < 0) clamped = 0;
  if (clamped > 1) clamped = 1;
  const double weight = severity == "critical" ? 100.0 : severity == "warning" ? 30.0 : 10.0;
  // A quarter of the weight is granted whatever the importance. Critical runs from 25 to 100,
  // warning from 7.5 to 30 and the rest from 2.5 to 10; a critical issue at importance 0.5 gives
  // (0.375 + 0.25) * 100 = 62.5.
  return (clamped * 0.75 + 0.25) * weight;
}

std::string path_pattern_of(std::string_view url) {
  auto parsed = parse_url(url);
  // A text that does not parse as a URL is used whole as if it were a path. The copy must outlive
  // the segments, which are views into it.
  const std::string text(parsed ? parsed->path() : url);
  const bool trailing_slash = !text.empty() && text.back() == '/';
  std::vector<std::string_view> segments;
  for (std::string_view segment : split_path_segments(text)) {
    if (!segment.empty()) segments.push_back(segment);
  }
  // The root page has no segment to replace and keeps a plain slash.
  if (segments.empty()) return "/";
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    out += '/';
    const bool wild = i + 1 == segments.size() ||
                      segments[i].find_first_of("0123456789") != std::string_view::npos;
    if (wild) {
      out += '*';
    } else {
      out += segments[i];
    }
  }
  if (trailing_slash) out += '/';
  return out;
}

Result<ReconcileCounts> reconcile_findings(SqliteDb& db, const ReconcileInput& input) {
  MLK_TRY_ASSIGN(FindingMap known, load_findings(db, input.project_id));
  // Read once, so the status changes of one reconciliation carry the same time.
  const std::int64_t now = unix_millis();
  MLK_TRY(db.execute("BEGIN"));
  Result<ReconcileCounts> counts = apply_findings(db, input, known, now);
  // A failure while applying skips the COMMIT and takes the same way out as a COMMIT that fails.
  Status st = counts ? db.execute("COMMIT") : Status(counts.error());
  if (!st) {
    // Also after a failed COMMIT, which can leave the transaction open; with
    // none open the ROLLBACK fails harmlessly.
    (void)db.execute("ROLLBACK");
    return std::move(st).error();
  }
  return counts;
}

}  // namespace mlk::desktop_lib
