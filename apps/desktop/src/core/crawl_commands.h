// The crawl commands: list_crawls, start_crawl, stop_crawl, pause_crawl,
// resume_crawl, set_crawl_pinned, storage_usage and chromium_status, and the
// launch that starting and resuming share.
//
// They run on the command thread and answer when done; none waits for a
// crawl. The database lock is held for the statements only and never
// together with the running-crawls lock. stop_crawl and pause_crawl only
// store 1 or 2 into a running crawl's control byte (null for a crawl that is
// not running).
//
// start_crawl inserts the crawl row (outcome 'running', the project's
// settings copied, the project's next number) under next_crawl_id, one above
// every crawl id given out before (deleted crawls included) and every crawl
// folder on disk, then creates the crawl's folder, which must not exist yet:
// no new crawl writes into the folder of an earlier one, even one the
// database has lost track of, and no such folder is removed. When the folder cannot be created, or the task
// cannot be started, the row is finished "failed" with counts 0, one line
// goes to standard error and the error is the answer. The crawl task waits
// for the command's answer before it emits anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/crawl_task.h"
#include "core/router.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

inline constexpr std::int64_t kStorageWarnBytes = 21474836480;  // 20 GiB
inline constexpr std::string_view kChromiumMissingMessage =
    "JavaScript rendering is on, but Chromium isn't installed yet. Install it in Crawl settings.";

// Sets the handlers of the eight crawl commands.
void register_crawl_commands(Router& router);

Result<Json> list_crawls_command(CommandContext& ctx);
Result<Json> start_crawl_command(CommandContext& ctx);
Result<Json> stop_crawl_command(CommandContext& ctx);
Result<Json> pause_crawl_command(CommandContext& ctx);
Result<Json> resume_crawl_command(CommandContext& ctx);
Result<Json> set_crawl_pinned_command(CommandContext& ctx);
Result<Json> storage_usage_command(CommandContext& ctx);
Result<Json> chromium_status_command(CommandContext& ctx);

// With `render` off: none. With it on: the pinned browser's executable, or
// kChromiumMissingMessage.
Result<std::optional<std::string>> require_chromium(const AppState& state, bool render);

// Registers a new control byte for the crawl (0, or 1 for
// resume-and-finish), replacing an entry the id still has, and spawns the
// crawl task, which waits on `answered` before its first event.
Status launch_crawl(AppHandle& app, const std::shared_ptr<AppState>& state, std::int64_t project_id,
                    std::int64_t crawl_id, const CrawlConfig& settings, RunMode mode,
                    std::shared_ptr<Gate> answered);

// The total size of the files under `folder`: sub-folders (not links to
// them) are walked, regular files count their size, links and other entries
// count 0. A folder that cannot be listed counts 0; unreadable entries are
// skipped.
std::uint64_t dir_size(const std::filesystem::path& folder);

}  // namespace mlk::desktop_lib
