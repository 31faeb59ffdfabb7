// CrawlStore::write_robots_rows, kept apart so that only its users link the
// URL parser.
#include "store/crawl_store.h"
#include "util/url.h"

namespace mlk {

Status CrawlStore::write_robots_rows(const std::vector<RobotsRow>& robots, std::string_view start_url,
                                     const AiBotCheck& check) {
  MLK_TRY(connection_.execute("DELETE FROM robots_files; DELETE FROM ai_bot_access;"));
  {
    MLK_TRY_ASSIGN(Appender app, connection_.appender("robots_files", "main"));
    for (const RobotsRow& r : robots) {
      app.append_text(r.origin);
      if (r.status) {
        app.append_int32(*r.status);
      } else {
        app.append_null();
      }
      app.append_opt_text(r.body);
      MLK_TRY(app.end_row());
    }
    MLK_TRY(app.flush());
    MLK_TRY(app.close());
  }
  // A start URL that does not parse has no origin to match: no AI rows.
  auto parsed = parse_url(start_url);
  if (!parsed) return ok();
  const std::string start_origin = parsed->origin();
  const RobotsRow* start = nullptr;
  for (const RobotsRow& r : robots) {
    if (r.origin == start_origin) {
      start = &r;
      break;
    }
  }
  if (start == nullptr || !start->body || !check) return ok();
  const std::vector<AiBotRow> access = check(*start->body, start_url);
  MLK_TRY_ASSIGN(Appender app, connection_.appender("ai_bot_access", "main"));
  for (const AiBotRow& r : access) {
    app.append_text(start_origin).append_text(r.bot).append_bool(r.allowed);
    MLK_TRY(app.end_row());
  }
  MLK_TRY(app.flush());
  return app.close();
}

}  // namespace mlk
