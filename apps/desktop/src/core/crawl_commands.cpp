/*
 * Carries out the crawl commands on two kinds of state: crawl rows in the SQLite database and the
 * control bytes of running crawls. Starting and resuming first check the settings and the browser,
 * mark the row as running under the database lock, release the lock, and then share one launch
 * that registers a control byte and spawns the task. A launch that fails afterwards closes the row
 * as failed. Stopping and pausing touch nothing but the control byte; the task itself records how
 * the crawl ended.
 */
#include "core/crawl_commands.h"

#include <system_error>
#include <utility>
#include <vector>

#include "core/chromium_commands.h"
#include "core/retention.h"
#include "util/clock.h"
#include "util/log.h"

namespace mlk::desktop_lib {

namespace {

// Creates the folder of a new crawl. A folder that exists already belongs to
// a crawl the database does not know; it is left as it is and the new crawl
// fails.
Status create_crawl_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The parents may exist already; just the last level has to be new, which is why it is created
  // by a separate call below.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return Error("cannot create the crawl folder " + folder.string() + ": " + ec.message());
  // create_directory answers false without an error code when the folder is already there, so the
  // result and the code are both tested. create_directories in its place would make a reused
  // folder harder to tell from a new one.
  if (!std::filesystem::create_directory(folder, ec) || ec) {
    return Error("cannot create the crawl folder " + folder.string() + ": " +
                 (ec ? ec.message() : std::string("it exists already and is left as it is")));
  }
  return ok();
}

// A crawl row that will never get a task: finished "failed" with counts 0,
// so it does not stay "running" with nothing behind it.
void fail_launch(AppState& state, std::int64_t crawl_id, const Error& error) {
  log_line("crawl " + std::to_string(crawl_id) + " failed: " + error.to_string());
  auto db = state.db();
  Status st = finish_crawl(*db, crawl_id, "failed", 0, 0);
  if (!st) {
    log_line("crawl " + std::to_string(crawl_id) + ": recording the outcome failed: " + st.error().to_string());
  }
}

void set_control(AppState& state, std::int64_t crawl_id, std::uint8_t value) {
  // Relaxed order is enough because the byte stands alone: no other data is handed over through
  // it. A crawl that is not registered is passed over silently.
  if (auto control = state.running(crawl_id)) control->store(value, std::memory_order_relaxed);
}

}  // namespace

Result<std::optional<std::string>> require_chromium(const AppState& state, bool render) {
  if (!render) return std::optional<std::string>();
  // Looked up anew on each call, so a browser installed since the last attempt is found without a
  // restart.
  auto exe = headless_shell_pin(chromium_folder(state));
  if (!exe) return Error(std::string(kChromiumMissingMessage));
  return std::optional<std::string>(exe->string());
}

Status launch_crawl(AppHandle& app, const std::shared_ptr<AppState>& state, std::int64_t project_id,
                    std::int64_t crawl_id, const CrawlConfig& settings, RunMode mode,
                    std::shared_ptr<Gate> answered) {
  CrawlTask task;
  task.crawl_id = crawl_id;
  task.project_id = project_id;
  task.settings = settings;
  task.db_path = crawl_db_path(state->data_dir(), crawl_id);
  // A missing browser leaves the path absent; the engine run then fails
  // when it needs one.
  if (auto browser = require_chromium(*state, settings.render)) task.browser_path = std::move(*browser);
  // Resume-and-finish begins with the stop value already stored, so the engine finds the stop
  // request from its very start; the other modes begin at run.
  task.control =
      std::make_shared<CrawlControl>(mode == RunMode::resume_and_finish ? kControlStop : kControlRun);
  task.mode = mode;
  task.answered = std::move(answered);
  // A second reference is kept because the task is moved into the spawn, and a failed spawn still
  // has to name the entry it takes back.
  const std::shared_ptr<CrawlControl> control = task.control;
  // Registered before the thread exists. The other way round, a short run could end and remove its
  // entry first, and the late registration would leave a crawl that looks running for good.
  state->set_running(crawl_id, control);
  Status st = spawn_crawl_task(app, state, std::move(task));
  if (!st) state->end_running(crawl_id, control);
  return st;
}

Result<Json> list_crawls_command(CommandContext& ctx) {
  std::vector<Crawl> crawls;
  {
    // The lock covers the query alone; the JSON is built from the loaded rows after it is
    // released.
    auto db = ctx.state->db();
    MLK_TRY_ASSIGN(crawls, load_crawls(*db, ctx.args.integer("projectId")));
  }
  Json out = Json::array();
  for (const Crawl& c : crawls) out.push_back(crawl_to_json(c));
  return out;
}

Result<Json> start_crawl_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  const std::int64_t project_id = ctx.args.integer("projectId");
  CrawlConfig settings;
  std::int64_t crawl_id = 0;
  {
    // One lock spans choosing the id and inserting the row, so two starts at once cannot take the
    // same id or the same project number.
    auto db = state.db();
    MLK_TRY_ASSIGN(Project project, load_project(*db, project_id));
    MLK_TRY_ASSIGN(settings, crawl_config_from_json(project.config_json));
    // Checked before the insert, so that a start refused for want of a browser leaves no crawl row
    // behind.
    MLK_TRY(require_chromium(state, settings.render));
    const std::string config_json = crawl_config_to_json(settings);
    MLK_TRY_ASSIGN(crawl_id, next_crawl_id(*db, state.data_dir()));
    // The numbered placeholders follow the order of the bind call, not of the columns: ?1 is the
    // project, used twice, and ?4 the id. The number is the project's highest plus one: crawls 1,
    // 2 and 5 give 6, and a first crawl gets 1.
    MLK_TRY_ASSIGN(Statement insert,
                   db->prepare("INSERT INTO crawls (id, project_id, config_json, started_at, outcome, number) "
                               "VALUES (?4, ?1, ?2, ?3, 'running', (SELECT coalesce(max(number), 0) + 1 FROM crawls "
                               "WHERE project_id = ?1))"));
    MLK_TRY(insert.execute(project_id, config_json, unix_millis(), crawl_id));
  }
  // The lock is released by now. From here on the row exists as running, so a failure must go
  // through fail_launch.
  Status st = create_crawl_folder(crawl_db_path(state.data_dir(), crawl_id).parent_path());
  if (st) st = launch_crawl(ctx.app, ctx.state, project_id, crawl_id, settings, RunMode::new_crawl, ctx.answered);
  if (!st) {
    fail_launch(state, crawl_id, st.error());
    return std::move(st).error();
  }
  return Json(crawl_id);
}

Result<Json> stop_crawl_command(CommandContext& ctx) {
  set_control(*ctx.state, ctx.args.integer("crawlId"), kControlStop);
  return Json(nullptr);
}

Result<Json> pause_crawl_command(CommandContext& ctx) {
  set_control(*ctx.state, ctx.args.integer("crawlId"), kControlPause);
  return Json(nullptr);
}

Result<Json> resume_crawl_command(CommandContext& ctx) {
  AppState& state = *ctx.state;
  const std::int64_t crawl_id = ctx.args.integer("crawlId");
  std::int64_t project_id = 0;
  CrawlConfig settings;
  {
    // Reading the outcome and setting it to running happen under one lock, so of two resume calls
    // at once the second finds the crawl running and is refused.
    auto db = state.db();
    // A row without an outcome reads as running, and is therefore refused like one.
    MLK_TRY_ASSIGN(Statement q,
                   db->prepare("SELECT project_id, config_json, coalesce(outcome, 'running') FROM crawls WHERE id = ?"));
    MLK_TRY(q.bind_all(crawl_id));
    struct Row {
      std::int64_t project_id;
      std::string config_json;
      std::string outcome;
    };
    MLK_TRY_ASSIGN(Row row, q.one_row([](const Statement& r) -> Result<Row> {
      Row out;
      MLK_TRY_ASSIGN(out.project_id, r.get_int64(0));
      MLK_TRY_ASSIGN(out.config_json, r.get_text(1));
      MLK_TRY_ASSIGN(out.outcome, r.get_text(2));
      return out;
    }));
    if (row.outcome != "paused") {
      return Error("crawl #" + std::to_string(crawl_id) + " is " + row.outcome + ", not paused");
    }
    project_id = row.project_id;
    // The settings come from the crawl's own row, so edits made to the project since the start do
    // not change a resumed crawl.
    MLK_TRY_ASSIGN(settings, crawl_config_from_json(row.config_json));
    MLK_TRY(require_chromium(state, settings.render));
    MLK_TRY_ASSIGN(Statement update, db->prepare("UPDATE crawls SET outcome = 'running' WHERE id = ?"));
    MLK_TRY(update.execute(crawl_id));
  }
  const RunMode mode = ctx.args.boolean("finish") ? RunMode::resume_and_finish : RunMode::resume;
  Status st = launch_crawl(ctx.app, ctx.state, project_id, crawl_id, settings, mode, ctx.answered);
  if (!st) {
    fail_launch(state, crawl_id, st.error());
    return std::move(st).error();
  }
  return Json(nullptr);
}

Result<Json> set_crawl_pinned_command(CommandContext& ctx) {
  {
    auto db = ctx.state->db();
    MLK_TRY_ASSIGN(Statement q, db->prepare("UPDATE crawls SET pinned = ? WHERE id = ?"));
    MLK_TRY(q.execute(ctx.args.boolean("pinned"), ctx.args.integer("crawlId")));
  }
  // The block above has ended, so the database lock is free when retention works on the state.
  MLK_TRY(apply_retention(*ctx.state, ctx.args.integer("projectId")));
  return Json(nullptr);
}

Result<Json> storage_usage_command(CommandContext& ctx) {
  Json out;
  // Walks the disk on each call; before the first crawl the folder does not exist and the answer
  // is 0.
  out["bytes"] = dir_size(ctx.state->data_dir() / "crawls");
  out["warn_bytes"] = kStorageWarnBytes;
  return out;
}

Result<Json> chromium_status_command(CommandContext& ctx) {
  Json out;
  // The same lookup as in require_chromium, so the status shown and the check at the start of a
  // crawl agree.
  out["installed"] = headless_shell_pin(chromium_folder(*ctx.state)).has_value();
  out["version"] = PINNED_VERSION;
  out["supported"] = true;
  return out;
}

std::uint64_t dir_size(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  // A worklist instead of recursion: the depth of the tree costs no stack.
  std::vector<fs::path> folders{folder};
  while (!folders.empty()) {
    // Moved out before the pop, since pop_back destroys the element and pushing sub-folders below
    // may reallocate the vector.
    const fs::path current = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      // symlink_status looks at the link itself. Following links could count a file twice or walk
      // in circles through a link to a parent folder.
      const fs::file_status status = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const std::uintmax_t size = it->file_size(entry_ec);
        if (!entry_ec) total += size;
      }
    }
  }
  return total;
}

void register_crawl_commands(Router& router) {
  router.set_handler("list_crawls", list_crawls_command);
  router.set_handler("start_crawl", start_crawl_command);
  router.set_handler("stop_crawl", stop_crawl_command);
  router.set_handler("pause_crawl", pause_crawl_command);
  router.set_handler("resume_crawl", resume_crawl_command);
  router.set_handler("set_crawl_pinned", set_crawl_pinned_command);
  router.set_handler("storage_usage", storage_usage_command);
  router.set_handler("chromium_status", chromium_status_command);
}

}  // namespace mlk::desktop_lib
