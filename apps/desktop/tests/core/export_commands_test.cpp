// The export commands through the router: their checks in order, the
// findings read from the application database, and the sitemap's start URL
// taken from the crawl's own settings.
#include "core/export_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/commands.h"
#include "views/crawl_fixture.h"
#include "views/export.h"
#include "support/file_size_limit.h"

namespace mlk::desktop_lib {
namespace {

namespace fs = std::filesystem;
using testing::fixture_crawl;

// Runs the commands against the shared fixture crawl. The tests rely on each call of
// fixture_crawl() giving the same state: a control set through it must be seen by the commands,
// which reach the state through app_.
class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage(fixture_crawl().state);
    register_commands(router_);
  }

  // Turns the arguments into text and parses them again, as the router takes its own JSON type.
  // Then it blocks until the command answers. The callback may refer to the local promise because
  // get() keeps this frame alive until the value is set. A command must answer exactly once: a
  // second set_value would throw.
  CommandAnswer call(const std::string& name, const Json& args) {
    auto parsed = read_json(args.dump());
    EXPECT_TRUE(parsed);
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(router_.invoke_handler(CommandCall{
        name, std::move(parsed).value(), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); }}));
    return future.get();
  }

  // The router is built from app_, so app_ has to be declared before it.
  AppHandle app_;
  Router router_{app_};
  mlk::testing::TempDir dir_{"mlk-export-cmd"};
};

TEST_F(ExportCommands, CrawlExportChecksInOrderThenWrites) {
  const auto& f = fixture_crawl();
  const std::string out = dir_.file("urls.csv").string();
  auto control = std::make_shared<CrawlControl>(kControlRun);
  f.state->set_running(f.crawl_id, control);
  // The dataset and the format are wrong too, yet the answer is about the running crawl, which
  // shows that this check comes first.
  CommandAnswer running = call("export_crawl", {{"crawlId", 1}, {"dataset", "nope"}, {"format", "CSV"}, {"path", out}});
  EXPECT_EQ(running.body, kCrawlRunningMessage);
  CommandAnswer sitemap_running = call("generate_sitemap", {{"crawlId", 1}, {"path", out}});
  EXPECT_EQ(sitemap_running.body, kCrawlRunningMessage);
  // The entry is removed with the same control that was set. Left in place, it would make the
  // calls below answer that the crawl is running.
  f.state->end_running(f.crawl_id, control);

  // Both names are wrong here and the format is reported, so it is checked before the dataset.
  // Both are matched by exact case: "CSV" and "Issues" are refused. No refusal may create the
  // file.
  EXPECT_EQ(call("export_crawl", {{"crawlId", 1}, {"dataset", "nope"}, {"format", "CSV"}, {"path", out}}).body,
            "unknown export format: CSV");
  EXPECT_EQ(call("export_crawl", {{"crawlId", 1}, {"dataset", "Issues"}, {"format", "csv"}, {"path", out}}).body,
            "unknown dataset: Issues");
  EXPECT_FALSE(fs::exists(out));
  CommandAnswer ok = call("export_crawl", {{"crawlId", 1}, {"dataset", "urls"}, {"format", "csv"}, {"path", out}});
  ASSERT_TRUE(ok.ok) << ok.body;
  // The answer is the number of rows written, as text, so it can be compared directly with the
  // count the query returns.
  EXPECT_EQ(ok.body, f.rows("SELECT count(*) FROM resources WHERE internal")[0][0]);
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(ExportCommands, FindingsOfOneProjectAndTheSitemapOfTheCrawl) {
  const auto& f = fixture_crawl();
  {
    // The block ends the use of the database handle before any command asks for the database.
    auto db = f.state->db();
    // Old findings are deleted so that the counts below depend on these three rows alone: two of
    // project 1 and one of project 2, which must not turn up in the export.
    ASSERT_TRUE(db->execute(
        "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (2, 'other', 'http://o/', '{}', 0);"
        "DELETE FROM findings;"
        "INSERT INTO findings (project_id, rule, url, element, severity, status, first_seen_crawl, last_seen_crawl, "
        "status_crawl, status_changed_at, note, importance, priority) VALUES "
        "(1, 'missing-h1', 'http://x/a', '', 'warning', 'fixed', 1, 1, 1, 0, NULL, 0.5, 12), "
        "(1, 'missing-title', 'http://x/b', '', 'warning', 'open', 1, 1, 1, 0, 'n', 1, 80.06), "
        "(2, 'missing-h1', 'http://o/a', '', 'warning', 'open', 1, 1, 1, 0, NULL, 1, 1)"));
  }
  const fs::path out = dir_.file("findings.csv");
  EXPECT_EQ(call("export_findings", {{"projectId", 1}, {"format", "pdf"}, {"path", out.string()}}).body,
            "unknown export format: pdf");
  CommandAnswer ok = call("export_findings", {{"projectId", 1}, {"format", "csv"}, {"path", out.string()}});
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(ok.body, "2");
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  // Compares the header and the first data line: the inner find gives the first line break, and
  // the search after it gives the second, where the text is cut. The open finding with 80.06 comes
  // before the one with 12, though it was inserted later. Priority is rounded to 80.1, importance
  // 1 is shown as 100.0, and an empty element is written as a quoted empty string.
  EXPECT_EQ(text.str().substr(0, text.str().find('\n', text.str().find('\n') + 1)),
            "priority,severity,rule,rule_id,status,url,element,importance,path_pattern,first_seen_crawl,"
            "last_seen_crawl,note\n80.1,warning,Missing title,missing-title,open,http://x/b,\"\",100.0,/,1,1,n");
  // A project without findings is no error: the export answers 0.
  CommandAnswer none = call("export_findings", {{"projectId", 99}, {"format", "xlsx"}, {"path", out.string()}});
  EXPECT_EQ(none.body, "0");

  const fs::path map = dir_.file("sitemap.xml");
  CommandAnswer sitemap = call("generate_sitemap", {{"crawlId", 1}, {"path", map.string()}});
  ASSERT_TRUE(sitemap.ok) << sitemap.body;
  // Counts the pages the sitemap should list: internal, fetched with status 200, HTML, indexable
  // and on the loopback host. The first number of the answer must equal it.
  const std::string pages = f.rows(
      "SELECT count(*) FROM resources WHERE internal AND outcome = 'fetched' AND status = 200 AND content_type LIKE "
      "'text/html%' AND indexable AND url LIKE 'http://127.0.0.1:%'")[0][0];
  EXPECT_EQ(sitemap.body, "[" + pages + ",1]");
  // A crawl id that does not exist gets the message for having no rows.
  EXPECT_EQ(call("generate_sitemap", {{"crawlId", 42}, {"path", map.string()}}).body, kNoRowsMessage);
}

// The three commands that write a file the user chose, each with its other
// arguments valid.
std::vector<std::pair<std::string, Json>> file_commands() {
  // The path is left out on purpose; each test adds its own to a copy of the arguments.
  return {{"export_crawl", {{"crawlId", 1}, {"dataset", "urls"}, {"format", "csv"}}},
          {"export_findings", {{"projectId", 1}, {"format", "xlsx"}}},
          {"generate_sitemap", {{"crawlId", 1}}}};
}

// Lists only the direct entries of the folder. The set makes two listings comparable, as
// directory_iterator gives no fixed order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A path that cannot take the file is refused with what failed, naming the
// path the user chose (never a temporary), and leaves nothing anywhere: not
// at the path, not beside it, not in the program's working folder.
TEST_F(ExportCommands, APathThatCannotBeWrittenAnswersWhy) {
  const fs::path folder = dir_.file("folder");
  fs::create_directories(folder);
  std::ofstream(dir_.file("file.txt")) << "not a folder";
  // Builds the expected answer with the path exactly as the user gave it, including a trailing
  // slash or a relative form.
  auto cannot = [](const std::string& path, const std::string& why) { return "Cannot write \"" + path + "\": " + why; };
  struct Case {
    const char* name;
    std::string path;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::string(kNoExportPathMessage)},
      {"relative", "out.csv", cannot("out.csv", "a full path is needed, one that starts with \"/\"")},
      {"relative in a folder", "folder/out.csv",
       cannot("folder/out.csv", "a full path is needed, one that starts with \"/\"")},
      {"a folder", folder.string(), cannot(folder.string(), "Is a directory")},
      {"a folder with a slash", folder.string() + "/", cannot(folder.string() + "/", "Is a directory")},
      {"missing folder", dir_.file("missing/out.csv").string(),
       cannot(dir_.file("missing/out.csv").string(), "No such folder")},
      {"a file as folder", dir_.file("file.txt/out.csv").string(),
       cannot(dir_.file("file.txt/out.csv").string(), "No such folder")},
      // Root may write anywhere else; these folders take no new file.
      {"folder refusing files (proc)", "/proc/out.csv", cannot("/proc/out.csv", "No such file or directory")},
      {"folder refusing files (sys)", "/sys/out.csv", cannot("/sys/out.csv", "Permission denied")},
  };
  // Both listings are taken after the folder and the file above were created, so any later
  // difference comes from a command. The working folder is watched because a relative path would
  // end up there.
  const auto before = testing::snapshot(dir_.path());
  const auto here = names_in(fs::current_path());
  // Every command goes through all nine paths, 27 calls in total, and must give the same answer
  // for the same path.
  for (const auto& [command, args] : file_commands()) {
    for (const Case& c : cases) {
      Json with_path = args;
      with_path["path"] = c.path;
      CommandAnswer a = call(command, with_path);
      EXPECT_FALSE(a.ok) << command << ", " << c.name;
      EXPECT_EQ(a.body, c.answer) << command << ", " << c.name;
    }
  }
  EXPECT_EQ(testing::snapshot(dir_.path()), before);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(names_in(fs::current_path()), here);
}

// A write that fails part-way (here the process's file-size limit, as a full
// disk would) answers the system's reason with the chosen path, and leaves
// neither a partial file nor a temporary.
TEST_F(ExportCommands, AWriteFailingPartWayLeavesNothing) {
  // The answers are collected under the limit and checked after the block. The limit applies to
  // the whole process, so it should be lifted before the test framework may have to write failure
  // messages.
  std::vector<std::pair<std::string, CommandAnswer>> answers;
  {
    mlk::testing::FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    for (const auto& [command, args] : file_commands()) {
      Json with_path = args;
      // Each command gets its own file name, so a leftover at the end would show which one made
      // it.
      with_path["path"] = dir_.file(command + ".out").string();
      answers.emplace_back(command, call(command, with_path));
    }
  }
  for (const auto& [command, a] : answers) {
    EXPECT_FALSE(a.ok) << command;
    EXPECT_NE(a.body.find("\"" + dir_.file(command + ".out").string() + "\""), std::string::npos) << a.body;
    // This is the system's text for the EFBIG error, which a write past the file-size limit gives.
    EXPECT_NE(a.body.find("File too large"), std::string::npos) << a.body;
  }
  // The folder held nothing before the calls, so being empty now rules out a partial file as well
  // as a temporary beside it.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace mlk::desktop_lib
