// The project commands through the router on a real app.sqlite: creating
// from what users type, saving with its checks in order, deleting with the
// running check and the crawl folders, listing in byte order.
#include "core/project_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/command_fixture.h"

namespace mlk::desktop_lib {
namespace {

namespace fs = std::filesystem;

// Projects are made through create_project, so they hold what the command really stores; crawls
// and findings are inserted with SQL because only their rows and folders matter here.
class ProjectCommandsTest : public CommandFixture {
 protected:
  // A project made by create_project; its id.
  std::int64_t make_project(const std::string& start_url) {
    Json p = call_ok("create_project", Json{{"startUrl", start_url}}.dump());
    // An answer that isn't an object gives -1 instead of an exception from reading "id".
    return p.is_object() ? p["id"].get<std::int64_t>() : -1;
  }

  // The default settings of a URL as the front end sends them back.
  static Json default_config(const std::string& url) {
    auto parsed = parse_url(url);
    EXPECT_TRUE(parsed) << url;
    // Parsed again so that settings are compared as values, whatever the order or spacing of the
    // text.
    return Json::parse(crawl_config_to_json(default_crawl_config(*parsed)));
  }

  // The settings travel as a nested object, while the commands answer them as a string in
  // config_json.
  static std::string update_args(std::int64_t id, const std::string& name, const Json& config, std::int64_t keep) {
    return Json{{"projectId", id}, {"name", name}, {"config", config}, {"keepCrawls", keep}}.dump();
  }

  // One string holds every column an update may change, so a refused update is checked with a
  // single comparison. In SQL a NULL in any part would make the whole result NULL.
  std::string project_row(std::int64_t id) {
    return scalar("SELECT name || '|' || start_url || '|' || config_json || '|' || keep_crawls FROM projects "
                  "WHERE id = " +
                  std::to_string(id));
  }

  // A crawl row of the project with a folder holding a database file.
  void add_crawl(std::int64_t project, std::int64_t crawl, bool with_folder = true) {
    sql("INSERT INTO crawls (id, project_id, config_json, started_at, outcome) VALUES (" + std::to_string(crawl) +
        ", " + std::to_string(project) + ", '{}', 0, 'completed')");
    // Without the folder the row looks like that of a crawl whose data is already gone. The file
    // holds plain text, as deleting it doesn't need a real database.
    if (with_folder) {
      fs::create_directories(crawl_db_path(data_dir(), crawl).parent_path());
      std::ofstream(crawl_db_path(data_dir(), crawl)) << "data";
    }
  }

  void add_finding(std::int64_t project, const std::string& url) {
    sql("INSERT INTO findings (project_id, rule, url, severity, status, first_seen_crawl, last_seen_crawl, "
        "status_crawl, status_changed_at) VALUES (" +
        std::to_string(project) + ", 'missing-title', '" + url + "', 'critical', 'open', 1, 1, 1, 0)");
  }

  // The count comes back as text, so tests compare it with strings such as "2".
  std::string count(const std::string& table) { return scalar("SELECT count(*) FROM " + table); }
};

TEST_F(ProjectCommandsTest, CreateProjectFromWhatUsersType) {
  struct Case {
    std::string input;
    std::string start_url;  // "" when refused
    std::string name_or_error;
  };
  const std::vector<Case> cases = {
      {"example.com", "https://example.com/", "example.com"},
      {"  HTTP://WWW.Example.COM  ", "http://www.example.com/", "example.com"},
      {"\xc2\xa0shop.example.org/path?q=1\xe3\x80\x80", "https://shop.example.org/path?q=1", "shop.example.org"},
      {"abc", "https://abc/", "abc"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "[::1]"},
      {"https://www.www.example.com", "https://www.www.example.com/", "www.example.com"},
      // Removing "www." would leave no name at all: the host stays whole.
      {"http://www./", "http://www./", "www."},
      {"ftp://x.org", "", "URL must be http(s) with a host"},
      {"https://", "", "Invalid URL: empty host"},
      {"   ", "", "Invalid URL: empty host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // All cases share one database, so a refusal is measured against the count just before it, not
    // against zero.
    const std::string before = count("projects");
    CommandAnswer a = call("create_project", Json{{"startUrl", c.input}}.dump());
    // An empty start URL marks a case that must be refused, and the third field is then the error
    // text.
    if (c.start_url.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.body, c.name_or_error);
      EXPECT_EQ(count("projects"), before);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.body;
    Json p = Json::parse(a.body);
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"id", "name", "start_url", "config_json", "keep_crawls"}));
    EXPECT_EQ(p["start_url"], c.start_url);
    EXPECT_EQ(p["name"], c.name_or_error);
    // Nothing was asked about retention, so this is the default a new project starts with.
    EXPECT_EQ(p["keep_crawls"], 10);
    EXPECT_EQ(Json::parse(p["config_json"].get<std::string>()), default_config(c.start_url));
    // What was answered is what was stored.
    EXPECT_EQ(project_row(p["id"]), c.name_or_error + "|" + c.start_url + "|" + p["config_json"].get<std::string>() +
                                        "|10");
  }
  // Names and URLs may repeat.
  const std::int64_t first = make_project("example.com");
  // The next id shows that a second project was made and the first one wasn't handed back.
  EXPECT_EQ(make_project("example.com"), first + 1);
}

TEST_F(ProjectCommandsTest, UpdateProjectChecksInOrderAndChangesNothingWhenRefused) {
  const std::int64_t id = make_project("example.com");
  const Json config = default_config("https://example.com/");
  Json bad_settings = config;
  // One above the limit of 50.
  bad_settings["concurrency"] = 51;
  Json moved = config;
  // Only the settings carry a start URL, so this case shows that the project's own start_url
  // follows them.
  moved["start_url"] = "http://other.example.net/start";
  struct Case {
    std::string name;
    std::int64_t keep;
    Json config;
    std::string error;  // "" when saved
    std::string saved_name;
  };
  // The name is checked first, then the number of crawls, then the settings. The first case breaks
  // all three rules and gets the name's error; keep -1 with bad settings gets the number's error;
  // only keep 5 lets the settings' error through. 0 and 1001 are refused while 1 and 1000 pass. A
  // name of tab and em space counts as empty.
  const std::vector<Case> cases = {
      {" \t\xe2\x80\x83", 0, bad_settings, "Name can't be empty", ""},
      {"Shop", 0, config, "Keep between 1 and 1000 crawls", ""},
      {"Shop", 1001, config, "Keep between 1 and 1000 crawls", ""},
      {"Shop", -1, bad_settings, "Keep between 1 and 1000 crawls", ""},
      {"Shop", 5, bad_settings, "Parallel requests must be between 1 and 50", ""},
      {"  Shop\xc2\xa0", 1, config, "", "Shop"},
      {"Shop 2", 1000, moved, "", "Shop 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " keep " + std::to_string(c.keep));
    // Taken anew for each case, because the saved ones change the row.
    const std::string before = project_row(id);
    CommandAnswer a = call("update_project", update_args(id, c.name, c.config, c.keep));
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.body, c.error);
      EXPECT_EQ(project_row(id), before);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.body;
    Json p = Json::parse(a.body);
    // The expected text is the sent settings read and written once more, since the stored text has
    // the writer's own form and not that of the request.
    const std::string stored_config = crawl_config_to_json(*crawl_config_from_value(*read_json(c.config.dump())));
    EXPECT_EQ(p, (Json{{"id", id},
                       {"name", c.saved_name},
                       {"start_url", c.config["start_url"]},
                       {"config_json", stored_config},
                       {"keep_crawls", c.keep}}));
    EXPECT_EQ(project_row(id), c.saved_name + "|" + c.config["start_url"].get<std::string>() + "|" + stored_config +
                                   "|" + std::to_string(c.keep));
  }

  // An unknown id, and a key written twice inside the settings.
  const std::string before = project_row(id);
  // An unknown id is an error here, unlike in delete_project, which answers null.
  EXPECT_EQ(call("update_project", update_args(id + 100, "Shop", config, 3)).body, "Query returned no rows");
  std::string twice = update_args(id, "Shop", config, 3);
  // A JSON object built in code can't hold a key twice, so the duplicate is put into the text:
  // replacing zero characters inserts it in front of the existing key.
  twice.replace(twice.find("\"scope\":"), 0, "\"scope\":\"subfolder\",");
  // The message names the command, the argument and the repeated field, and the row checked below
  // stays as it was.
  EXPECT_EQ(call("update_project", twice).body,
            "command update_project: argument config must be crawl settings: duplicate field `scope`");
  EXPECT_EQ(project_row(id), before);
}

// Deletion is all or nothing with regard to the check: it has to come before the first row or
// folder is removed.
TEST_F(ProjectCommandsTest, DeleteProjectWaitsForRunningCrawlsThenRemovesRowsAndFolders) {
  const std::int64_t id = make_project("example.com");
  const std::int64_t other = make_project("example.org");
  add_crawl(id, 1);
  add_crawl(id, 2);
  add_crawl(id, 3, /*with_folder=*/false);  // retention removed it already
  add_crawl(other, 4);
  add_finding(id, "https://example.com/");
  add_finding(other, "https://example.org/");

  // Crawl 1 is registered as running in the state while its row says 'completed', so the check
  // goes by the state in memory and not by the stored outcome.
  auto control = std::make_shared<CrawlControl>(kControlRun);
  state().set_running(1, control);
  // Crawl 2 isn't running, yet its folder has to stay too: one running crawl holds up the whole
  // project.
  EXPECT_EQ(call("delete_project", R"({"projectId":)" + std::to_string(id) + "}").body, "stop the running crawl first");
  EXPECT_EQ(count("projects"), "2");
  EXPECT_EQ(count("crawls"), "4");
  EXPECT_EQ(count("findings"), "2");
  EXPECT_TRUE(fs::exists(crawl_db_path(data_dir(), 1)));
  EXPECT_TRUE(fs::exists(crawl_db_path(data_dir(), 2)));

  // Takes the same control that was registered for the crawl; after this the deletion goes
  // through.
  state().end_running(1, control);
  EXPECT_EQ(call("delete_project", R"({"projectId":)" + std::to_string(id) + "}").body, "null");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM projects"), std::to_string(other));
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM crawls"), "4");
  EXPECT_EQ(count("findings"), "1");
  // The whole folder is gone, not just the database file. That crawl 3 had no folder didn't stop
  // the deletion.
  EXPECT_FALSE(fs::exists(crawl_db_path(data_dir(), 1).parent_path()));
  EXPECT_FALSE(fs::exists(crawl_db_path(data_dir(), 2).parent_path()));
  // The other project keeps its row, its finding and its crawl data.
  EXPECT_TRUE(fs::exists(crawl_db_path(data_dir(), 4)));

  // An unknown id deletes nothing.
  EXPECT_EQ(call("delete_project", R"({"projectId":999})").body, "null");
  EXPECT_EQ(count("crawls"), "1");
}

TEST_F(ProjectCommandsTest, DeleteProjectRemovesALinkStandingAsACrawlFolderNotItsTarget) {
  // Stands outside the data folder, so a deletion that followed the link would reach files the
  // project doesn't own.
  mlk::testing::TempDir outside("mlk-outside");
  std::ofstream(outside.file("keep.txt")) << "keep";
  const std::int64_t id = make_project("example.com");
  // No folder is made, which leaves its path free for the link.
  add_crawl(id, 7, /*with_folder=*/false);
  // The parent has to exist before a link can be created in it.
  fs::create_directories(data_dir() / "crawls");
  fs::create_directory_symlink(outside.path(), crawl_db_path(data_dir(), 7).parent_path());

  EXPECT_EQ(call("delete_project", R"({"projectId":)" + std::to_string(id) + "}").body, "null");
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(crawl_db_path(data_dir(), 7).parent_path())));
  // Removing recursively through the link would have emptied this folder.
  EXPECT_TRUE(fs::exists(outside.file("keep.txt")));
}

TEST_F(ProjectCommandsTest, ListProjectsInByteOrder) {
  EXPECT_EQ(call("list_projects", "{}").body, "[]");
  const std::int64_t alpha = make_project("alpha.example");
  const std::int64_t zeta = make_project("zeta.example");
  // 'Z' is byte 0x5A and 'a' is 0x61, so Zeta comes first. Sorting without regard to case, or by
  // id, would put alpha.example first.
  sql("UPDATE projects SET name = 'Zeta' WHERE id = " + std::to_string(zeta));
  Json list = call_ok("list_projects", "{}");
  // Stops the test before entries that aren't there are read.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Zeta");
  EXPECT_EQ(list[0]["id"], zeta);
  EXPECT_EQ(list[1]["name"], "alpha.example");
  EXPECT_EQ(list[1]["id"], alpha);
  EXPECT_EQ(keys_of(list[1]), (std::vector<std::string>{"id", "name", "start_url", "config_json", "keep_crawls"}));
}

}  // namespace
}  // namespace mlk::desktop_lib
