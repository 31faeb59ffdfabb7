#include "core/setup.h"

#include <string>
#include <vector>

#include "core/retention.h"
#include "util/log.h"

namespace mlk::desktop_lib {

Status setup_app(AppHandle& app, platform::InstanceLock lock) {
  MLK_TRY_ASSIGN(std::filesystem::path dir, app.resolve_data_dir());
  MLK_TRY(platform::create_private_dirs(dir));
  // One process per data folder: a second one would take the first one's
  // live crawls for leftovers of a dead process and mark them paused.
  if (!lock.held()) {
    MLK_TRY_ASSIGN(lock, platform::lock_instance(dir));
  }
  MLK_TRY_ASSIGN(SqliteDb db, open_app_db(dir));
  // Crawls no task of this process runs: a crawl with no outcome could
  // otherwise never be resumed, finished or cleaned up.
  MLK_TRY(db.execute("UPDATE crawls SET outcome = 'paused' WHERE outcome = 'running' OR outcome IS NULL"));
  MLK_TRY_ASSIGN(std::vector<Project> projects, load_projects(db));
  auto state = std::make_shared<AppState>(dir, std::move(db), std::move(lock));
  app.manage(state);
  for (const Project& p : projects) {
    Status st = apply_retention(*state, p.id);
    if (!st) {
      log_line("retention for project " + std::to_string(p.id) + " failed: " + st.error().to_string());
    }
  }
  return ok();
}

}  // namespace mlk::desktop_lib
