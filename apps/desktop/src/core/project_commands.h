// The project commands: list_projects, create_project, update_project and
// delete_project.
//
// - A project is answered as project_to_json: id, name, start_url,
//   config_json (the settings as one JSON text), keep_crawls.
// - list_projects: the projects in name order; the first listing after a
//   start-up that recorded a notice (a lost application database, see
//   setup.h) answers that notice as its error instead, once.
// - create_project: the start URL text trimmed of White_Space, "https://" put
//   in front unless it contains "://", parsed as a WHATWG URL ("Invalid URL: "
//   and the parser's message); http or https with a host only ("URL must be
//   http(s) with a host"). The name is the serialised host without one
//   leading "www." (the whole host when nothing would be left); the settings
//   are default_crawl_config of the URL; keep_crawls takes its default, 10.
// - save_project (update_project): checks in order, the first failure is the
//   answer and nothing changes: the trimmed name not empty ("Name can't be
//   empty"), the keep count from 1 to 1000 ("Keep between 1 and 1000
//   crawls"), validate_settings. It then stores the trimmed name, the
//   settings' start URL and JSON text and the keep count, reads the project
//   back (an unknown id is "Query returned no rows") and, with the database
//   lock released, applies retention: its error is the answer although the
//   project is saved.
// - delete_project: under the database lock, lists the project's crawls and
//   refuses while any of them is in the running-crawls map ("stop the running
//   crawl first"); otherwise deletes the project row (its crawls and findings
//   go with it) and, after releasing the lock, removes each crawl's folder,
//   ignoring failures. An unknown id deletes nothing and answers null.
// The handlers rely on main commands running one after another: nothing
// starts a crawl between delete_project's check and its delete.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/router.h"
#include "engine/settings.h"
#include "state/app_state.h"
#include "util/error.h"

namespace mlk::desktop_lib {

inline constexpr std::int64_t kMinKeepCrawls = 1;
inline constexpr std::int64_t kMaxKeepCrawls = 1000;

Result<std::vector<Project>> list_projects(AppState& state);
Result<Project> create_project(AppState& state, std::string_view start_url_text);
Result<Project> save_project(AppState& state, std::int64_t project_id, std::string_view name,
                             const CrawlConfig& config, std::int64_t keep_crawls);
Status delete_project(AppState& state, std::int64_t project_id);

// Sets the handlers of the four commands.
void register_project_commands(Router& router);

}  // namespace mlk::desktop_lib
