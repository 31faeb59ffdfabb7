// The comparison of two crawls: the counts, the rule deltas and their order,
// the settings test, the page and issue-row filters, and the refusals
// (running, missing, older, the same crawl twice).
#include "views/comparison.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/compare_fixture.h"

namespace mlk::desktop_lib {
namespace {

using testing::compare_fixture;
using testing::kSite;
using testing::snapshot;
using testing::u;

// These tests call compare_summary, compare_page and compare_issue_rows directly and check the
// JSON they answer, or the message they refuse with. Crawls 1 and 2 lie in one data folder, built
// on first use and shared by the tests of this class. A test that rewrites stored settings or
// marks a crawl as running must therefore undo it before it ends, or later tests meet its
// leftovers. Snapshots of the crawls folder taken before and after check that comparing leaves the
// files as they were. The last test needs no database: it checks the pattern built from a search
// text.
class CompareCrawls : public ::testing::Test {
 protected:
  static std::filesystem::path path(std::int64_t id) { return compare_fixture().path(id); }
  static AppState& state() { return *compare_fixture().state; }
  static const std::filesystem::path& data_dir() { return compare_fixture().dir.path(); }

  // The update stays in the shared application database, so the caller has to write the fixture's
  // settings back. The assertion leaves only this helper when it fails; the calling test goes on.
  static void set_settings(std::int64_t id, const std::string& text) {
    auto db = state().db();
    auto st = db->prepare("UPDATE crawls SET config_json = ? WHERE id = ?");
    ASSERT_TRUE(st && st->execute(text, id));
  }

  static Json page(const PageFilters& f, std::uint32_t offset = 0, std::uint32_t limit = 100,
                   std::int64_t base = 1, std::int64_t target = 2) {
    auto r = compare_page(state(), base, target, f, offset, limit);
    // The text after << is evaluated only on failure, so error() is not called on a good result.
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Json();
  }

  static std::vector<std::string> urls(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& row : answer.at("rows")) out.push_back(row.at("url").get<std::string>().substr(kSite.size()));
    return out;
  }

  // Success becomes the text "<ok>", so a call that should have been refused fails with a readable
  // difference.
  static std::string error_of(const Result<Json>& r) { return r ? "<ok>" : r.error().message(); }
};

TEST_F(CompareCrawls, SummaryCountsPagesFieldsAndRuleDeltas) {
  const auto before = snapshot(data_dir() / "crawls");
  auto r = compare_summary(state(), 1, 2);
  ASSERT_TRUE(r) << r.error().to_string();
  // Comparing the dumped text also pins the order of the fields. The external URL differs in title
  // and hash but is not counted. Changed are /changed, /t_null and /hash; /idx counts as unchanged
  // because a NULL indexability equals "indexable".
  EXPECT_EQ(r->at("summary").dump(),
            R"({"added":5,"removed":1,"changed":3,"unchanged":2,"fields":[["status",0],["indexability",0],)"
            R"(["title",2],["meta_description",0],["h1",1],["canonical",0],["meta_robots",0],)"
            R"(["redirect_to",0],["content",1]]})");
  EXPECT_EQ(r->at("config_changed"), false);
  // critical first; warnings by fixed + new (5, then 2 and 2 by name, then 0); then
  // the rule the catalogue lacks, named by its id.
  EXPECT_EQ(r->at("issues").dump(),
            R"x([{"rule":"broken-internal-link","name":"Broken internal link (4xx)","severity":"critical",)x"
            R"("before":1,"after":1,"fixed":0,"new":0},)"
            R"({"rule":"missing-h1","name":"Missing H1","severity":"warning","before":4,"after":3,"fixed":3,"new":2},)"
            R"({"rule":"multiple-h1","name":"Multiple H1s","severity":"warning","before":0,"after":2,"fixed":0,)"
            R"("new":2},)"
            R"({"rule":"title-length","name":"Title too long or short","severity":"warning","before":0,"after":2,)"
            R"("fixed":0,"new":2},)"
            R"({"rule":"missing-title","name":"Missing title","severity":"warning","before":1,"after":1,"fixed":0,)"
            R"("new":0},)"
            R"({"rule":"zz-local-rule","name":"zz-local-rule","severity":"notice","before":0,"after":1,"fixed":0,)"
            R"("new":1}])");
  EXPECT_EQ(snapshot(data_dir() / "crawls"), before);

  // Swapped: the change is described backwards.
  auto back = compare_summary(state(), 2, 1);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->at("summary").at("added"), 1);
  EXPECT_EQ(back->at("summary").at("removed"), 5);
  // Index 1 is still missing-h1: swapping the crawls exchanges fixed and new but keeps their sum
  // of 5, which puts it first among the warnings.
  EXPECT_EQ(back->at("issues").at(1).at("fixed"), 2);
  EXPECT_EQ(back->at("issues").at(1).at("new"), 3);
}

TEST_F(CompareCrawls, SettingsChangeOnlyWithAnotherValue) {
  auto value = nlohmann::json::parse(compare_fixture().settings);
  auto without_render = value;
  // The fixture stores default settings, so a text without this key must still compare as equal.
  without_render.erase("render");
  auto include_ab = value;
  // Two plain strings in braces become a JSON array. The same entries in another order count as a
  // change.
  include_ab["include"] = {"/a", "/b"};
  auto include_ba = value;
  include_ba["include"] = {"/b", "/a"};
  auto other_start = value;
  other_start["start_url"] = "http://s.test/other";
  struct Case {
    std::string base, target;
    bool changed;
  };
  const std::vector<Case> cases = {
      {compare_fixture().settings, value.dump(2), false},  // key order (sorted) and white space
      {compare_fixture().settings, without_render.dump(), false},
      {include_ab.dump(), include_ba.dump(), true},
      {compare_fixture().settings, other_start.dump(), true},
  };
  for (const Case& c : cases) {
    set_settings(1, c.base);
    set_settings(2, c.target);
    auto r = compare_summary(state(), 1, 2);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->at("config_changed"), c.changed) << c.target;
  }
  // Settings that cannot be parsed must fail the summary with the parser's position, not pass as
  // changed or unchanged.
  set_settings(2, "{not json");
  auto bad = compare_summary(state(), 1, 2);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("line 1"), std::string::npos) << bad.error().message();
  // Puts the shared rows back for the tests that run after this one.
  set_settings(1, compare_fixture().settings);
  set_settings(2, compare_fixture().settings);
}

TEST_F(CompareCrawls, PageFilters) {
  struct Case {
    PageFilters filters;
    std::uint32_t offset, limit;
    // Number of rows that match the filters before offset and limit apply; it stays 9 with a limit
    // of 0 or an offset past the end.
    std::int64_t total;
    std::vector<std::string> urls;
  };
  // Rows come as changed, removed, added, and by the bytes of the URL within each group, so
  // "/SHOP" precedes "/a%20b", and that precedes "/added". An unknown change such as "Added"
  // filters nothing, while an empty field name matches no row, unlike no field at all. Search
  // ignores case but takes wildcards literally: "p_id" must not find /pxid, nor "%20" find
  // /SHOP/a120b.
  const std::vector<Case> cases = {
      {{"all", std::nullopt, ""},
       0,
       100,
       9,
       {"/changed", "/hash", "/t_null", "/removed", "/SHOP/a120b", "/a%20b", "/added", "/p_id", "/pxid"}},
      {{"Added", std::nullopt, ""}, 0, 100, 9, {"/changed", "/hash", "/t_null", "/removed", "/SHOP/a120b",
                                                "/a%20b", "/added", "/p_id", "/pxid"}},
      {{"added", std::nullopt, ""}, 1, 2, 5, {"/a%20b", "/added"}},
      {{"all", "title", ""}, 0, 100, 2, {"/changed", "/t_null"}},
      {{"added", "title", ""}, 0, 100, 0, {}},
      {{"all", "", ""}, 0, 100, 0, {}},
      {{"all", std::nullopt, "p_id"}, 0, 100, 1, {"/p_id"}},
      {{"all", std::nullopt, "%20"}, 0, 100, 1, {"/a%20b"}},
      {{"all", std::nullopt, "shop"}, 0, 100, 1, {"/SHOP/a120b"}},
      {{"all", std::nullopt, "\\"}, 0, 100, 0, {}},
      {{"all", std::nullopt, ""}, 0, 0, 9, {}},
      {{"all", std::nullopt, ""}, 9, 100, 9, {}},
  };
  for (const Case& c : cases) {
    const Json answer = page(c.filters, c.offset, c.limit);
    const std::string what = c.filters.change + " " + c.filters.field.value_or("<none>") + " " + c.filters.search;
    EXPECT_EQ(answer.at("total"), c.total) << what;
    EXPECT_EQ(urls(answer), c.urls) << what;
  }
}

TEST_F(CompareCrawls, PageRowsCarryBothSides) {
  const Json all = page({"all", std::nullopt, ""});
  // Finds a row by its full URL. When there is none it returns an empty Json, on which the checks
  // below cannot succeed.
  auto row = [&](std::string_view path) {
    for (const Json& r : all.at("rows")) {
      if (r.at("url") == u(path)) return r;
    }
    return Json();
  };
  // Both indexability values are NULL in the database and shown as "indexable". The content field
  // is shown as a word count, although the hash decides whether it changed.
  EXPECT_EQ(row("/changed").dump(),
            R"({"url":"http://s.test/changed","change":"changed","fields":["title","h1"],)"
            R"("before":{"canonical":null,"content":"20 words","h1":"Old h1","indexability":"indexable",)"
            R"("meta_description":null,"meta_robots":null,"redirect_to":null,"status":200,"title":"Old"},)"
            R"("after":{"canonical":null,"content":"20 words","h1":"New h1","indexability":"indexable",)"
            R"("meta_description":null,"meta_robots":null,"redirect_to":null,"status":200,"title":"New"}})");
  // A side without the URL is null throughout, indexability included.
  const std::string nulls =
      R"({"canonical":null,"content":null,"h1":null,"indexability":null,"meta_description":null,)"
      R"("meta_robots":null,"redirect_to":null,"status":null,"title":null})";
  // An added URL lists no changed fields, which is why filtering added pages by "title" finds
  // nothing.
  EXPECT_EQ(row("/added").at("fields").dump(), "[]");
  EXPECT_EQ(row("/added").at("before").dump(), nulls);
  EXPECT_EQ(row("/removed").at("after").dump(), nulls);
  EXPECT_EQ(row("/removed").at("before").at("indexability"), "client error");
  // The hashes are 'a' and 'b' with 5 words each, so the field is listed although both sides read
  // the same.
  EXPECT_EQ(row("/hash").at("fields").dump(), R"(["content"])");
  EXPECT_EQ(row("/hash").at("before").at("content"), "5 words");
  EXPECT_EQ(row("/hash").at("after").at("content"), "5 words");
  // NULL and the empty title stay distinct in the answer; that difference is what makes this page
  // changed.
  EXPECT_EQ(row("/t_null").at("before").at("title"), nullptr);
  EXPECT_EQ(row("/t_null").at("after").at("title"), "");
}

TEST_F(CompareCrawls, IssueRows) {
  auto rows = [](std::string_view change, std::string_view search, std::uint32_t offset = 0) {
    auto r = compare_issue_rows(state(), 1, 2, "missing-h1", change, search, offset, 50);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->dump() : "";
  };
  // The two equal rows of /1 come out once, and /4 is missing because its NULL element matches the
  // empty one in the target. A NULL element is shown as "", a NULL detail stays null.
  EXPECT_EQ(rows("fixed", ""),
            R"({"total":3,"rows":[{"url":"http://s.test/1","element":"","detail":"d1"},)"
            R"({"url":"http://s.test/2","element":"","detail":null},)"
            R"({"url":"http://s.test/3","element":"e3","detail":null}]})");
  EXPECT_EQ(rows("new", ""),
            R"({"total":2,"rows":[{"url":"http://s.test/5","element":"","detail":null},)"
            R"({"url":"http://s.test/6","element":"","detail":null}]})");
  // The search covers the whole URL, host included, and ignores case: "T/2" matches the end of
  // "s.test/2".
  EXPECT_EQ(rows("fixed", "T/2"), R"({"total":1,"rows":[{"url":"http://s.test/2","element":"","detail":null}]})");
  // As a wildcard "_" would match every URL here; taken literally it matches none.
  EXPECT_EQ(rows("fixed", "_"), R"({"total":0,"rows":[]})");
  EXPECT_EQ(rows("fixed", "", 3), R"({"total":3,"rows":[]})");
  auto same = compare_issue_rows(state(), 1, 2, "missing-title", "same", "", 0, 50);
  EXPECT_EQ(error_of(same), kIssueChangeMessage);
  // The rule's only issue is in both crawls, so the answer is an empty list and not an error.
  auto none = compare_issue_rows(state(), 1, 2, "missing-title", "fixed", "", 0, 50);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"total":0,"rows":[]})");
}

TEST_F(CompareCrawls, Refusals) {
  const std::string older(kOlderComparedCrawlMessage);
  const std::string missing = std::string(kCrawlDataNotFoundMessage) + ": ";
  struct Case {
    std::int64_t base, target;
    std::string error;
  };
  // With 9 and 8 both files are missing, and the message names the base, which is checked first.
  const std::vector<Case> cases = {
      {3, 2, older},
      {1, 3, older},
      {1, 1, std::string(kSameCrawlMessage)},
      {9, 8, missing + path(9).string()},
      {1, 8, missing + path(8).string()},
  };
  const auto before = snapshot(data_dir() / "crawls");
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.base) + " " + std::to_string(c.target);
    EXPECT_EQ(error_of(compare_summary(state(), c.base, c.target)), c.error) << what;
    EXPECT_EQ(error_of(compare_page(state(), c.base, c.target, {"all", std::nullopt, ""}, 0, 1)), c.error) << what;
    // The change "same" is itself invalid for issue rows, yet the crawl's error is expected: the
    // crawls are checked before the change.
    EXPECT_EQ(error_of(compare_issue_rows(state(), c.base, c.target, "x", "same", "", 0, 1)), c.error) << what;
  }
  // Files fine, settings row missing: the summary fails, the pages do not.
  EXPECT_EQ(error_of(compare_summary(state(), 1, 4)), "Query returned no rows");
  EXPECT_TRUE(compare_page(state(), 1, 4, {"all", std::nullopt, ""}, 0, 1));

  auto control = std::make_shared<CrawlControl>(kControlRun);
  state().set_running(2, control);
  EXPECT_EQ(error_of(compare_summary(state(), 1, 2)), kCrawlRunningMessage);
  EXPECT_EQ(error_of(compare_page(state(), 2, 9, {"all", std::nullopt, ""}, 0, 1)), kCrawlRunningMessage);
  // Crawl 9 has no file, but the running target decides the answer, so both crawls are tested for
  // running before either file is opened.
  EXPECT_EQ(error_of(compare_issue_rows(state(), 9, 2, "x", "new", "", 0, 1)), kCrawlRunningMessage);
  // Without this, later tests that compare crawl 2 would be refused as running.
  state().end_running(2, control);
  EXPECT_EQ(snapshot(data_dir() / "crawls"), before);
}

TEST(ComparisonSearch, PatternMatchesLiterally) {
  EXPECT_EQ(contains_pattern(""), "%%");
  // The backslash is escaped along with the two wildcards, otherwise one typed by the user would
  // escape the character after it.
  EXPECT_EQ(contains_pattern("a_b%c\\d"), "%a\\_b\\%c\\\\d%");
}

}  // namespace
}  // namespace mlk::desktop_lib
