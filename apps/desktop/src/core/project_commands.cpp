/*
 * Carries out the project commands on the application database, and on the crawl folders where a
 * project's data has to go. A handler reads its checked arguments, calls the matching function and
 * turns the outcome into JSON. The database lock lasts as long as the local `db`, so the inner
 * blocks decide when it is released. Folder work comes after those blocks, once the database holds
 * the new state.
 */
#include "core/project_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "core/retention.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/url.h"

namespace mlk::desktop_lib {

namespace {

// The host without one leading "www.", unless that leaves nothing.
std::string project_name_of(const Url& url) {
  std::string_view host = url.host();
  constexpr std::string_view kWww = "www.";
  if (host.size() > kWww.size() && host.starts_with(kWww)) host.remove_prefix(kWww.size());
  return std::string(host);
}

}  // namespace

Result<std::vector<Project>> list_projects(AppState& state) {
  // What start-up has to tell the user is the answer of the first listing,
  // which the front end shows as its error text.
  if (auto notice = state.take_startup_notice()) return Error(std::move(*notice));
  auto db = state.db();
  return load_projects(*db);
}

Result<Project> create_project(AppState& state, std::string_view start_url_text) {
  std::string text(trim_white_space(start_url_text));
  if (text.find("://") == std::string::npos) text.insert(0, "https://");
  auto parsed = parse_url(text);
  if (!parsed) return Error("Invalid URL: " + parsed.error().message());
  Url url = std::move(parsed).value();
  if ((url.scheme() != "http" && url.scheme() != "https") || !url.has_host()) {
    return Error("URL must be http(s) with a host");
  }
  // The name and the href are read before the URL is moved into the settings two lines down.
  const std::string name = project_name_of(url);
  const std::string start_url = url.href();
  const std::string config_json = crawl_config_to_json(default_crawl_config(std::move(url)));

  auto db = state.db();
  MLK_TRY_ASSIGN(Statement insert,
                 db->prepare("INSERT INTO projects (name, start_url, config_json, created_at) VALUES (?, ?, ?, ?)"));
  MLK_TRY(insert.execute(name, start_url, config_json, unix_millis()));
  // Still under the lock of the insert, so no other insert made through state.db() can change the
  // last row id in between.
  return load_project(*db, db->last_insert_rowid());
}

Result<Project> save_project(AppState& state, std::int64_t project_id, std::string_view name,
                             const CrawlConfig& config, std::int64_t keep_crawls) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return Error("Name can't be empty");
  if (keep_crawls < kMinKeepCrawls || keep_crawls > kMaxKeepCrawls) return Error("Keep between 1 and 1000 crawls");
  MLK_TRY(validate_settings(config));
  const std::string config_json = crawl_config_to_json(config);

  Project saved;
  {
    auto db = state.db();
    MLK_TRY_ASSIGN(Statement update, db->prepare("UPDATE projects SET name = ?, start_url = ?, config_json = ?, "
                                                 "keep_crawls = ? WHERE id = ?"));
    MLK_TRY(update.execute(trimmed, config.start_url.href(), config_json, keep_crawls, project_id));
    MLK_TRY_ASSIGN(saved, load_project(*db, project_id));
  }
  // apply_retention takes the database lock itself and reads keep_crawls from the stored row, so
  // the update must be done and the block above closed. Lowering the count from 10 to 3 therefore
  // removes data at once: of the completed crawls that are neither pinned nor the baseline, only
  // the newest three keep their folders.
  MLK_TRY(apply_retention(state, project_id));
  return saved;
}

Status delete_project(AppState& state, std::int64_t project_id) {
  // Filled before the delete because the crawl rows go with the project, and their ids are needed
  // afterwards to find the folders.
  std::vector<Crawl> crawls;
  {
    auto db = state.db();
    MLK_TRY_ASSIGN(crawls, load_crawls(*db, project_id));
    for (const Crawl& c : crawls) {
      if (state.running(c.id)) return Error("stop the running crawl first");
    }
    MLK_TRY_ASSIGN(Statement del, db->prepare("DELETE FROM projects WHERE id = ?"));
    MLK_TRY(del.execute(project_id));
  }
  // Folders go last: if the delete fails, the function has already returned and the project still
  // has its data.
  for (const Crawl& c : crawls) {
    // A folder retention removed already is skipped; one that cannot be
    // removed stays behind.
    (void)remove_crawl_folder(state.data_dir(), c.id);
  }
  return ok();
}

void register_project_commands(Router& router) {
  router.set_handler("list_projects", [](CommandContext& ctx) -> Result<Json> {
    MLK_TRY_ASSIGN(std::vector<Project> projects, list_projects(*ctx.state));
    Json out = Json::array();
    for (const Project& p : projects) out.push_back(project_to_json(p));
    return out;
  });
  router.set_handler("create_project", [](CommandContext& ctx) -> Result<Json> {
    MLK_TRY_ASSIGN(Project p, create_project(*ctx.state, ctx.args.text("startUrl")));
    return project_to_json(p);
  });
  router.set_handler("update_project", [](CommandContext& ctx) -> Result<Json> {
    const CommandArgs& a = ctx.args;
    MLK_TRY_ASSIGN(Project p, save_project(*ctx.state, a.integer("projectId"), a.text("name"), a.settings("config"),
                                           a.integer("keepCrawls")));
    return project_to_json(p);
  });
  router.set_handler("delete_project", [](CommandContext& ctx) -> Result<Json> {
    MLK_TRY(delete_project(*ctx.state, ctx.args.integer("projectId")));
    return Json(nullptr);
  });
}

}  // namespace mlk::desktop_lib
