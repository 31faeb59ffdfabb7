// The robots rows of CrawlStore, kept apart so that only their users link the
// URL parser.
#include <unordered_set>

#include "store/crawl_store.h"
#include "util/url.h"

namespace mlk {

Status CrawlStore::write_robots(const std::vector<RobotsRow>& rows) {
  // One row per origin: a later answer of the same origin wins.
  std::vector<const RobotsRow*> kept;
  {
    std::unordered_set<std::string_view> origins;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (origins.insert(it->origin).second) kept.push_back(&*it);
    }
  }
  MLK_TRY_ASSIGN(PreparedStatement replace, connection_.prepare("DELETE FROM robots_files WHERE origin = ?"));
  for (const RobotsRow* r : kept) MLK_TRY(replace.execute(r->origin));
  MLK_TRY_ASSIGN(Appender app, connection_.appender("robots_files", "main"));
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const RobotsRow& r = **it;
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
  return app.close();
}

Status CrawlStore::write_ai_bot_rows(std::string_view start_url, const AiBotCheck& check) {
  MLK_TRY(connection_.execute("BEGIN TRANSACTION"));
  Status st = [&]() -> Status {
    MLK_TRY(connection_.execute("DELETE FROM ai_bot_access"));
    // A start URL that does not parse has no origin to match: no AI rows.
    auto parsed = parse_url(start_url);
    if (!parsed || !check) return ok();
    const std::string start_origin = parsed->origin();
    std::optional<std::string> body;
    {
      MLK_TRY_ASSIGN(PreparedStatement read,
                     connection_.prepare("SELECT body FROM robots_files WHERE origin = ? AND body IS NOT NULL "
                                         "LIMIT 1"));
      MLK_TRY_ASSIGN(QueryResult rows, read.query(start_origin));
      if (rows.next()) {
        MLK_TRY_ASSIGN(body, rows.get_opt_text(0));
      }
    }
    if (!body) return ok();
    const std::vector<AiBotRow> access = check(*body, start_url);
    MLK_TRY_ASSIGN(Appender app, connection_.appender("ai_bot_access", "main"));
    for (const AiBotRow& r : access) {
      app.append_text(start_origin).append_text(r.bot).append_bool(r.allowed);
      MLK_TRY(app.end_row());
    }
    MLK_TRY(app.flush());
    return app.close();
  }();
  if (st) st = connection_.execute("COMMIT");
  if (!st) (void)connection_.execute("ROLLBACK");
  return st;
}

}  // namespace mlk
