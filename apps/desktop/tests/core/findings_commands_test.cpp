// The findings commands through the router on a real app.sqlite whose
// projects, crawls and findings the tests write: filters, the rule rows and
// their order, pages of grouped findings, and statuses set by hand.
#include "core/findings_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/command_fixture.h"
#include "util/clock.h"

namespace mlk::desktop_lib {
namespace {

// Test rows are brace lists in field order, so a new field belongs at the end; one put in the
// middle would shift the meaning of the lists already written. Only the rule and the URL have to
// be given.
struct FindingSpec {
  std::string rule;
  std::string url;
  std::string status = "open";
  double priority = 0.5;
  std::string path_pattern = "/";
  std::string element = "";
  // Stored as both the first and the last seen crawl. No crawl row with this id is needed: several
  // tests add findings without adding a crawl.
  std::int64_t first_seen = 1;
};

// Projects 1 and 2 exist in every test, so a row put in project 2 shows whether a command asked
// about project 1 leaks into its neighbour. Helpers write rows with plain SQL, while the commands
// under test get JSON text through the router.
class FindingsCommandsTest : public CommandFixture {
 protected:
  // The ids are written out so that tests can simply say 1 and 2.
  FindingsCommandsTest() {
    for (int p = 1; p <= 2; ++p) {
      sql("INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (" + std::to_string(p) +
          ", 'p', 'https://example.com/', '{}', 0)");
    }
  }

  // Adds the finding to the project; its id.
  std::int64_t add(std::int64_t project, const FindingSpec& f) {
    // SQLite keeps the last inserted rowid per connection, so the insert and the read of its id
    // share this handle, with no other insert between them.
    auto db = state().db();
    // The constants are values the tests look for later: severity 'warning' differs from what the
    // rule rows report, and status_crawl 7 with status_changed_at 0 shows which of the two a
    // change by hand touches.
    auto q = db->prepare(
        "INSERT INTO findings (project_id, rule, url, element, severity, status, first_seen_crawl, "
        "last_seen_crawl, status_crawl, status_changed_at, importance, priority, path_pattern) "
        "VALUES (?, ?, ?, ?, 'warning', ?, ?, ?, 7, 0, 0.25, ?, ?)");
    EXPECT_TRUE(q);
    // The values follow the question marks of the statement, nine in all; first_seen is bound
    // twice.
    EXPECT_TRUE(q->execute(project, f.rule, f.url, f.element, f.status, f.first_seen, f.first_seen, f.priority,
                           f.path_pattern));
    return db->last_insert_rowid();
  }

  // An absent finish time is stored as NULL. The outcome goes into the SQL text as it is, so it
  // must hold no quote.
  void add_crawl(std::int64_t project, std::int64_t id, const char* outcome, std::optional<std::int64_t> finished) {
    sql("INSERT INTO crawls (id, project_id, config_json, started_at, finished_at, outcome) VALUES (" +
        std::to_string(id) + ", " + std::to_string(project) + ", '{}', 0, " +
        (finished ? std::to_string(*finished) : "NULL") + ", '" + outcome + "')");
  }

  // The filter is passed on unchecked, which lets tests send names that aren't filters.
  Json rules(std::int64_t project, const std::string& filter) {
    return call_ok("finding_rules", Json{{"projectId", project}, {"filter", filter}}.dump());
  }

  // Without a rule the argument is sent as JSON null, which lists the findings of all rules.
  Json page(std::int64_t project, const std::string& filter, std::uint32_t offset, std::uint32_t limit,
            const Json& rule = nullptr) {
    return call_ok("list_findings", Json{{"projectId", project}, {"rule", rule}, {"filter", filter},
                                         {"offset", offset}, {"limit", limit}}
                                        .dump());
  }

  // Uses call and not call_ok because refusals are tested too. A braced list such as {open} turns
  // into a JSON array of ids, here with one element.
  CommandAnswer set_status(std::int64_t project, const Json& ids, const std::string& status) {
    return call("set_finding_status", Json{{"projectId", project}, {"ids", ids}, {"status", status}}.dump());
  }

  // Every finding as "id:status:status_crawl:status_changed_at", by id.
  std::string findings_state() {
    // The inner query fixes the order in which group_concat sees the rows, and coalesce turns its
    // NULL for an empty table into "". Two findings read like "1:open:7:0 2:ignored:7:0".
    return scalar(
        "SELECT coalesce(group_concat(id || ':' || status || ':' || status_crawl || ':' || status_changed_at, ' '), "
        "'') FROM (SELECT * FROM findings ORDER BY id)");
  }

  // Strings are taken without their JSON quotes and other values as JSON text, so a number 0.95 is
  // compared as "0.95" and a count 3 as "3".
  static std::vector<std::string> column(const Json& rows, const char* key) {
    std::vector<std::string> out;
    for (const Json& r : rows) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
    return out;
  }
};

// Project 1 gets one finding per status, so the size of a filter's status set is also the number
// of findings it must return.
TEST_F(FindingsCommandsTest, FiltersNameSetsOfStatusesExactly) {
  for (const char* status : {"open", "fixed", "regressed", "ignored", "accepted"}) {
    add(1, {"missing-title", std::string("https://example.com/") + status, status});
  }
  // If the project id were ignored, this open finding would raise the open count from 2 to 3.
  add(2, {"missing-title", "https://example.com/other-project"});
  struct Case {
    std::string filter;
    std::set<std::string> statuses;
  };
  // "open" takes in regressed findings, and "dismissed" covers ignored and accepted. Names must
  // match exactly: "Open", the empty string and the status name "ignored" are no filters and give
  // the same set as "open" instead of an error.
  const std::vector<Case> cases = {
      {"open", {"open", "regressed"}},
      {"fixed", {"fixed"}},
      {"dismissed", {"ignored", "accepted"}},
      {"all", {"open", "fixed", "regressed", "ignored", "accepted"}},
      {"Open", {"open", "regressed"}},
      {"", {"open", "regressed"}},
      {"ignored", {"open", "regressed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("filter \"" + c.filter + "\"");
    Json listed = page(1, c.filter, 0, 100);
    const auto statuses = column(listed["rows"], "status");
    EXPECT_EQ(std::set<std::string>(statuses.begin(), statuses.end()), c.statuses);
    // The set above hides duplicates: rows ignored, accepted, accepted would still equal the
    // "dismissed" set, but their count would be 3 and not 2.
    EXPECT_EQ(statuses.size(), c.statuses.size());
    EXPECT_EQ(listed["total"], c.statuses.size());
    Json counted = rules(1, c.filter);
    // All five findings share one rule, so they fold into one row. The assertion stops the test
    // before row 0 of an empty answer is read.
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0]["findings"], c.statuses.size());
  }
}

TEST_F(FindingsCommandsTest, RuleRowsCountFindingsUrlsAndNewOnes) {
  // With no findings the answer is an empty array, not null or an error.
  EXPECT_EQ(rules(1, "open"), Json::array());
  // Crawl 2 failed but finished: it is the latest finished crawl; crawl 3
  // is still running.
  add_crawl(1, 1, "completed", 100);
  add_crawl(1, 2, "failed", 200);
  add_crawl(1, 3, "running", std::nullopt);
  // Of the two missing-title findings only the one first seen in crawl 2 is new, and the regressed
  // one supplies the top priority, 0.75.
  add(1, {"missing-title", "https://example.com/a", "open", 0.25, "/", "", 1});
  add(1, {"missing-title", "https://example.com/b", "regressed", 0.75, "/", "", 2});
  // Two elements on one URL make two findings but one URL. The second was first seen in crawl 3,
  // which is still running, so "new" means first seen in exactly the latest finished crawl, not in
  // that one or later.
  add(1, {"missing-alt", "https://example.com/a", "open", 0.5, "/", "img-1", 2});
  add(1, {"missing-alt", "https://example.com/a", "open", 0.125, "/", "img-2", 3});
  add(1, {"missing-alt", "https://example.com/c", "fixed", 0.99, "/", "", 2});  // not in the filter
  // This rule gets no row, although its priority of 0.9 would put it first. The next line's 1.0 in
  // project 2 must not raise the top priority of missing-title either.
  add(1, {"no-such-rule", "https://example.com/a", "open", 0.9, "/", "", 2});
  add(2, {"missing-title", "https://example.com/z", "open", 1.0});

  Json rows = rules(1, "open");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // Pins the order of the keys as well as their names.
  EXPECT_EQ(keys_of(rows[0]),
            (std::vector<std::string>{"id", "name", "severity", "findings", "urls", "new", "top_priority"}));
  // The severity is "critical" although the findings are stored as 'warning', so a rule row
  // doesn't take it from its findings.
  EXPECT_EQ(rows[0], (Json{{"id", "missing-title"},
                           {"name", "Missing title"},
                           {"severity", "critical"},
                           {"findings", 2},
                           {"urls", 2},
                           {"new", 1},
                           {"top_priority", 0.75}}));
  EXPECT_EQ(rows[1], (Json{{"id", "missing-alt"},
                           {"name", "Missing alt text"},
                           {"severity", "notice"},
                           {"findings", 2},
                           {"urls", 1},
                           {"new", 1},
                           {"top_priority", 0.5}}));

  // Without a finished crawl nothing is new.
  add_crawl(2, 4, "paused", std::nullopt);
  // First seen in crawl 4, the project's only crawl, which has no finish time and so can't make
  // anything new.
  add(2, {"missing-alt", "https://example.com/z", "open", 1.0, "/", "", 4});
  for (const Json& r : rules(2, "all")) EXPECT_EQ(r["new"], 0) << r.dump();
}

TEST_F(FindingsCommandsTest, RuleRowsGoByTopPriorityThenFindingsThenCatalogue) {
  // The first n catalogue rules, given priorities and counts with many ties
  // (later rules get the higher values, so the catalogue order is not the
  // answer by chance).
  auto check = [&](std::size_t n) {
    SCOPED_TRACE(std::to_string(n) + " rules");
    // The lambda runs more than once on the same database, and findings left from the first round
    // would add to the counts of the second.
    sql("DELETE FROM findings");
    struct Expected {
      double top;
      int findings;
      std::size_t index;
      std::string id;
    };
    std::vector<Expected> expected;
    const auto catalogue = rule_catalogue();
    for (std::size_t i = 0; i < n; ++i) {
      // Indexes 0 to 2 get 0, 3 to 5 get 0.25, 6 to 8 get 0.5, and 9 starts again at 0. Multiples
      // of 0.25 are exact in binary, so comparing them with != below is reliable.
      const double top = 0.25 * static_cast<double>((i / 3) % 3);
      const int findings = 1 + static_cast<int>(i % 2);
      const std::string id(catalogue[i].id);
      for (int k = 0; k < findings; ++k) {
        // Only the first finding carries the top value and the second gets 0, so a row that took
        // the last priority or an average would sort wrongly.
        add(1, {id, "https://example.com/" + std::to_string(k), "open", k == 0 ? top : 0.0});
      }
      expected.push_back({top, findings, i, id});
    }
    // The index settles the remaining ties, so no two entries compare equal and std::sort needn't
    // be stable.
    std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
      if (a.top != b.top) return a.top > b.top;
      if (a.findings != b.findings) return a.findings > b.findings;
      return a.index < b.index;
    });
    std::vector<std::string> want;
    for (const Expected& e : expected) want.push_back(e.id);
    EXPECT_EQ(column(rules(1, "open"), "id"), want);
  };
  // For five rules the tops are 0, 0, 0, 0.25, 0.25 and the counts 1, 2, 1, 2, 1, which gives the
  // index order 3, 4, 1, 0, 2.
  check(5);
  // The catalogue is indexed without a bounds check, so this number must not exceed its size.
  check(30);
}

// Calls the sort directly, without a database: SQLite stores a NaN as NULL, so stored findings
// couldn't supply these values.
TEST(SortRuleRows, UsesTheTotalOrderOfNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<RuleRow> rows;
  // With plain < a NaN is neither above nor below anything and the two zeros are equal, which
  // leaves no valid order for std::sort once NaNs are mixed in. The total order ranks by sign too:
  // a positive NaN is above infinity and a negative one below minus infinity.
  const std::vector<std::pair<const char*, double>> values = {
      {"minus-zero", -0.0}, {"minus-nan", -nan}, {"zero", 0.0}, {"minus-inf", -inf},
      {"nan", nan},         {"inf", inf},        {"half", 0.5}, {"half-more", 0.5}};
  for (const auto& [id, v] : values) rows.push_back(RuleRow{id, id, Severity::notice, 1, 1, 0, v});
  // The last row, "half-more", ties with "half" at 0.5 and has to pass it by its greater number of
  // findings.
  rows.back().findings = 2;
  sort_rule_rows(rows);
  std::vector<std::string> ids;
  for (const RuleRow& r : rows) ids.emplace_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"nan", "inf", "half-more", "half", "zero", "minus-zero", "minus-inf",
                                           "minus-nan"}));
}

TEST_F(FindingsCommandsTest, PagesKeepGroupsWholeAndCountThemOverTheFilter) {
  // An empty list still has both keys, with a total of 0.
  EXPECT_EQ(page(1, "open", 0, 10), (Json{{"total", 0}, {"rows", Json::array()}}));
  // Shares its path pattern with the next three findings but not their rule, so it forms a group
  // of its own, ranked first by 0.95.
  const std::int64_t b1 = add(1, {"missing-h1", "https://example.com/p/1", "open", 0.95, "/p/*"});
  const std::int64_t a1 = add(1, {"missing-title", "https://example.com/p/1", "open", 0.9, "/p/*"});
  const std::int64_t a2 = add(1, {"missing-title", "https://example.com/p/2", "regressed", 0.2, "/p/*"});
  // A group is placed by its highest priority, here 0.9 from a1, so this finding at 0.1 still
  // comes before the /q findings at 0.5.
  const std::int64_t a3 = add(1, {"missing-title", "https://example.com/p/3", "open", 0.1, "/p/*"});
  add(1, {"missing-title", "https://example.com/p/4", "fixed", 0.99, "/p/*"});  // outside the filter
  // Same URL and priority as the next one, so only the element decides: "a" goes before "b"
  // although it was inserted later.
  const std::int64_t q2 = add(1, {"missing-title", "https://example.com/q", "open", 0.5, "/q", "b"});
  const std::int64_t q1 = add(1, {"missing-title", "https://example.com/q", "open", 0.5, "/q", "a"});
  add(2, {"missing-title", "https://example.com/p/5", "open", 1.0, "/p/*"});

  const std::vector<std::int64_t> order = {b1, a1, a2, a3, q1, q2};
  // Pages of two, put together, are the whole list.
  Json all = Json::array();
  // Offsets 0, 2 and 4 cover the six findings; offset 6 gives an empty page that must still report
  // the full total.
  for (std::uint32_t offset = 0; offset < 8; offset += 2) {
    Json p = page(1, "open", offset, 2);
    EXPECT_EQ(p["total"], 6);
    for (const Json& r : p["rows"]) all.push_back(r);
  }
  // Guards the indexing in the loop below.
  ASSERT_EQ(all.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(all[i]["id"], order[i]) << i;
  EXPECT_EQ(column(all, "group_size"), (std::vector<std::string>{"1", "3", "3", "3", "2", "2"}));
  EXPECT_EQ(column(all, "group_priority"), (std::vector<std::string>{"0.95", "0.9", "0.9", "0.9", "0.5", "0.5"}));

  // The second page alone still counts its group over the whole filter.
  Json second = page(1, "open", 2, 2);
  // Its group priority of 0.9 belongs to a1 on the page before. Unlike in the rule rows, the
  // severity is the finding's own stored one, and the note is null because add doesn't set it.
  EXPECT_EQ(second["rows"][0], (Json{{"id", a2},
                                     {"rule", "missing-title"},
                                     {"severity", "warning"},
                                     {"url", "https://example.com/p/2"},
                                     {"element", ""},
                                     {"status", "regressed"},
                                     {"first_seen_crawl", 1},
                                     {"last_seen_crawl", 1},
                                     {"status_crawl", 7},
                                     {"note", nullptr},
                                     {"importance", 0.25},
                                     {"priority", 0.2},
                                     {"path_pattern", "/p/*"},
                                     {"group_size", 3},
                                     {"group_priority", 0.9}}));
  EXPECT_EQ(keys_of(second["rows"][0]).front(), "id");
  EXPECT_EQ(keys_of(second["rows"][0]).back(), "group_priority");
  EXPECT_EQ(keys_of(second), (std::vector<std::string>{"total", "rows"}));

  // One rule; past the end.
  Json one = page(1, "open", 0, 10, "missing-h1");
  EXPECT_EQ(one["total"], 1);
  EXPECT_EQ(column(one["rows"], "id"), std::vector<std::string>{std::to_string(b1)});
  // A rule nobody has heard of gives an empty page, not an error.
  EXPECT_EQ(page(1, "open", 0, 10, "no-such-rule"), (Json{{"total", 0}, {"rows", Json::array()}}));
  // The largest 32-bit offset: adding the limit of 10 in 32 bits would wrap round to 9. The total
  // of 7 is the six open or regressed findings and the fixed one.
  EXPECT_EQ(page(1, "all", 4294967295u, 10), (Json{{"total", 7}, {"rows", Json::array()}}));
}

// The successful answers are the number of findings changed, so repeated or unaffected ids must
// not raise it.
TEST_F(FindingsCommandsTest, StatusesSetByHand) {
  const std::int64_t open = add(1, {"missing-title", "https://example.com/a"});
  const std::int64_t ignored = add(1, {"missing-title", "https://example.com/b", "ignored"});
  const std::int64_t fixed = add(1, {"missing-title", "https://example.com/c", "fixed"});
  const std::int64_t elsewhere = add(2, {"missing-title", "https://example.com/d"});
  const std::string untouched = findings_state();

  // "fixed" and "regressed" are real statuses but can't be chosen by hand. "Open" is refused for
  // its capital letter, whereas an unknown filter falls back to open.
  for (const char* status : {"fixed", "regressed", "Open", ""}) {
    EXPECT_EQ(set_status(1, {open}, status).body, std::string("status can't be set by hand: ") + status);
  }
  EXPECT_EQ(set_status(1, Json::array(), "open").body, "0");
  // Ids without effect are no error: 999 doesn't exist, and the other two findings are open
  // already, one of them in project 2.
  EXPECT_EQ(set_status(1, {elsewhere, 999, open}, "open").body, "0");
  EXPECT_EQ(findings_state(), untouched);

  // Read before the command, so the comparison below also holds when both fall in the same
  // millisecond.
  const std::int64_t before = unix_millis();
  // One id is given twice and another finding is ignored already, so just one change counts.
  EXPECT_EQ(set_status(1, {open, ignored, open}, "ignored").body, "1");
  // The status crawl stays 7: a change by hand renews the time but not the crawl.
  EXPECT_EQ(scalar("SELECT status || ' ' || status_crawl FROM findings WHERE id = " + std::to_string(open)),
            "ignored 7");
  EXPECT_GE(std::stoll(scalar("SELECT status_changed_at FROM findings WHERE id = " + std::to_string(open))), before);
  // A finding that already has the status isn't written again, so its time stays 0.
  EXPECT_EQ(scalar("SELECT status_changed_at FROM findings WHERE id = " + std::to_string(ignored)), "0");

  // A fixed finding may be reopened by hand.
  EXPECT_EQ(set_status(1, {fixed}, "open").body, "1");
  EXPECT_EQ(set_status(1, {fixed, open}, "accepted").body, "2");
}

TEST_F(FindingsCommandsTest, AFailedUpdateRollsTheWholeRequestBack) {
  // The first id precedes the refused one in the request, so its change is what would survive if
  // the request weren't undone as a whole.
  const std::int64_t first = add(1, {"missing-title", "https://example.com/a"});
  const std::int64_t second = add(1, {"missing-title", "https://example.com/b"});
  // RAISE(ABORT) undoes just the statement it stops and leaves the transaction open, so work done
  // by earlier statements needs a rollback of its own.
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF status ON findings WHEN NEW.id = " + std::to_string(second) +
      " BEGIN SELECT RAISE(ABORT, 'status refused'); END;");
  const std::string untouched = findings_state();
  // The trigger's message reaches the caller unchanged.
  EXPECT_EQ(set_status(1, {first, second}, "accepted").body, "status refused");
  EXPECT_EQ(findings_state(), untouched);
  // The connection is usable again: no transaction was left open.
  EXPECT_EQ(set_status(1, {first}, "accepted").body, "1");
  EXPECT_EQ(scalar("SELECT status FROM findings WHERE id = " + std::to_string(first)), "accepted");
}

}  // namespace
}  // namespace mlk::desktop_lib
