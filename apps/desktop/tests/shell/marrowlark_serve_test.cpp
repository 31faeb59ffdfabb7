// `marrowlark --serve` from outside: its line, what it refuses, commands
// through /invoke, a second instance on the same data folder, the command
// line, and SIGTERM.
#include <strings.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "shell/command_host.h"
#include "support/marrowlark_process.h"
#include "support/temp_dir.h"

namespace mlk::testing {
namespace {

// Runs the built program as a child process and checks its answers over HTTP, its exit codes and
// its output. The fixture starts one `--serve` instance for the whole suite; its tests share that
// process with its port, token and data folder, so none of them may stop it or rely on what
// another test left behind. The two plain tests at the end use launches of their own: one compares
// tokens, ports and shutdown across several instances, the other passes command lines that must be
// refused before a data folder is made.
class MarrowlarkServeTest : public ::testing::Test {
 protected:
  // The folder comes first, as the process is given its path.
  static void SetUpTestSuite() {
    home_ = new TempDir("mlk-serve");
    process_ = new MarrowlarkProcess(home_->path());
  }
  // Reverse order of the set-up, so that the folder object outlives the process object that uses
  // its path.
  static void TearDownTestSuite() {
    delete process_;
    delete home_;
  }
  // A fatal failure in SetUp skips the test body, so the bodies can use port and token without
  // checking them. The check runs again for each test, and each one then shows what the failed
  // launch printed.
  void SetUp() override { ASSERT_TRUE(process_->ready()) << process_->line() << process_->stderr_text(); }

  static std::string host() { return "127.0.0.1:" + std::to_string(process_->port()); }

  // Static because SetUpTestSuite runs without a fixture object, and googletest makes a new object
  // for each test, which could not carry the process from one to the next.
  static TempDir* home_;
  static MarrowlarkProcess* process_;
};

TempDir* MarrowlarkServeTest::home_ = nullptr;
MarrowlarkProcess* MarrowlarkServeTest::process_ = nullptr;

// Header names ignore case, hence strncasecmp. Comparing just the first 14 characters, the length
// of "Access-Control", catches the whole family, such as Access-Control-Allow-Origin.
bool has_access_control_header(const httplib::Response& res) {
  for (const auto& [name, value] : res.headers) {
    if (name.size() >= 14 && strncasecmp(name.c_str(), "Access-Control", 14) == 0) return true;
  }
  return false;
}

TEST_F(MarrowlarkServeTest, PrintsItsAddressAndToken) {
  // `\1` and `\2` refer back to the port and token captured earlier, so the page address must
  // repeat both exactly. regex_match has to cover the whole line, so text before or after the
  // object fails too.
  static const std::regex line(
      R"re(\{"url":"http://127\.0\.0\.1:([0-9]+)","token":"([0-9a-f]{64})","page":"http://127\.0\.0\.1:\1/\?token=\2"\})re");
  EXPECT_TRUE(std::regex_match(process_->line(), line)) << process_->line();
}

// Each row is one request and the status it must get. The row that breaks two rules pins the order
// of the checks: a foreign Host without a token gets 403, not 401, so Host is judged before the
// token.
TEST_F(MarrowlarkServeTest, RefusesWhatItDoesNotServe) {
  const std::string token = process_->token();
  const std::string bearer = "Bearer " + token;
  const std::string port = std::to_string(process_->port());
  // This call succeeds as it stands, so a row that sends it and is refused owes that to the part
  // it changes.
  const std::string rule_doc = R"({"command":"rule_doc","args":{"id":"missing-title"}})";
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    httplib::Headers headers;  // Authorization: bearer unless given
    std::string body;
    std::string content_type;
    int status;
  };
  // As long as the limit itself, which leaves `padded` enough filler for both sizes it is asked
  // for, the limit and one byte more.
  const std::string big_pad(desktop_lib::kMaxInvokeBody, 'x');
  // Builds a valid call of exactly `size` bytes, to test the limit to the byte. `size` must cover
  // the opening text and the two closing characters, as the subtraction below is unsigned.
  auto padded = [&](std::size_t size) {
    std::string body = R"({"command":"rule_doc","args":{"id":"missing-title"},"pad":")";
    // The 2 stands for the closing quote and brace. For a size of 100, the opening text takes 59
    // bytes, 39 filler characters follow, and 59 + 39 + 2 gives 100.
    body += big_pad.substr(0, size - body.size() - 2);
    return body + "\"}";
  };
  // Some rows differ from a good request by very little. "application/jsonp" shows that the media
  // type is not matched by its prefix, and "/invoke/" that the command path must match exactly. A
  // token in the address opens the start page but not /invoke.
  const std::vector<Case> cases = {
      {"served", "POST", "/invoke", {}, rule_doc, "application/json", 200},
      {"localhost", "POST", "/invoke", {{"Host", "localhost:" + port}}, rule_doc, "application/json", 200},
      {"same origin", "POST", "/invoke", {{"Origin", "http://127.0.0.1:" + port}}, rule_doc, "application/json", 200},
      {"media type parameters", "POST", "/invoke", {}, rule_doc, "Application/JSON; charset=utf-8", 200},
      {"no token", "POST", "/invoke", {{"Authorization", ""}}, rule_doc, "application/json", 401},
      {"wrong token", "POST", "/invoke", {{"Authorization", "Bearer " + std::string(64, '0')}}, rule_doc,
       "application/json", 401},
      {"token prefix", "POST", "/invoke", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, rule_doc,
       "application/json", 401},
      {"lower-case scheme", "POST", "/invoke", {{"Authorization", "bearer " + token}}, rule_doc, "application/json",
       401},
      {"token in the address of /invoke", "POST", "/invoke?token=" + token, {{"Authorization", ""}}, rule_doc,
       "application/json", 401},
      {"foreign host", "POST", "/invoke", {{"Host", "evil.example:" + port}}, rule_doc, "application/json", 403},
      {"other port", "POST", "/invoke", {{"Host", "127.0.0.1:1"}}, rule_doc, "application/json", 403},
      {"host without port", "POST", "/invoke", {{"Host", "127.0.0.1"}}, rule_doc, "application/json", 403},
      {"foreign origin", "POST", "/invoke", {{"Origin", "http://evil.example"}}, rule_doc, "application/json", 403},
      {"other local origin", "POST", "/invoke", {{"Origin", "http://localhost:" + port}}, rule_doc,
       "application/json", 403},
      {"null origin", "POST", "/invoke", {{"Origin", "null"}}, rule_doc, "application/json", 403},
      {"foreign host, no token", "POST", "/invoke", {{"Host", "evil.example"}, {"Authorization", ""}}, rule_doc,
       "application/json", 403},
      {"OPTIONS", "OPTIONS", "/invoke", {{"Origin", "http://127.0.0.1:" + port}}, "", "", 405},
      {"GET /invoke", "GET", "/invoke", {}, "", "", 405},
      {"POST /events", "POST", "/events", {}, "{}", "application/json", 405},
      {"DELETE", "DELETE", "/invoke", {}, "", "", 405},
      {"text body", "POST", "/invoke", {}, rule_doc, "text/plain", 415},
      {"JSON-like type", "POST", "/invoke", {}, rule_doc, "application/jsonp", 415},
      {"empty body", "POST", "/invoke", {}, "", "application/json", 400},
      {"not JSON", "POST", "/invoke", {}, "rule_doc", "application/json", 400},
      {"trailing text", "POST", "/invoke", {}, rule_doc + "x", "application/json", 400},
      {"an array", "POST", "/invoke", {}, R"(["rule_doc"])", "application/json", 400},
      {"no command", "POST", "/invoke", {}, R"({"args":{}})", "application/json", 400},
      {"command not a string", "POST", "/invoke", {}, R"({"command":1})", "application/json", 400},
      {"command twice", "POST", "/invoke", {}, R"({"command":"rule_doc","command":"rule_doc"})",
       "application/json", 400},
      {"args not an object", "POST", "/invoke", {}, R"({"command":"rule_doc","args":["x"]})", "application/json",
       400},
      {"args null", "POST", "/invoke", {}, R"({"command":"rule_doc","args":null})", "application/json", 400},
      {"argument twice", "POST", "/invoke", {}, R"({"command":"rule_doc","args":{"id":"a","id":"b"}})",
       "application/json", 400},
      {"largest body", "POST", "/invoke", {}, padded(desktop_lib::kMaxInvokeBody), "application/json", 200},
      {"body too large", "POST", "/invoke", {}, padded(desktop_lib::kMaxInvokeBody + 1), "application/json", 413},
      // Other paths are the front end: its start page needs the token.
      {"start page", "GET", "/", {}, "", "", 200},
      {"start page, no token", "GET", "/", {{"Authorization", ""}}, "", "", 401},
      {"start page, token in the address", "GET", "/?token=" + token, {{"Authorization", ""}}, "", "", 200},
      {"route", "GET", "/nope", {}, "", "", 200},
      {"start page, foreign host", "GET", "/?token=" + token, {{"Host", "evil.example:" + port}}, "", "", 403},
      {"near path", "POST", "/invoke/", {}, rule_doc, "application/json", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new client for each row keeps a connection closed after one refusal from affecting the
    // next row.
    httplib::Client cli("127.0.0.1", process_->port());
    cli.set_read_timeout(std::chrono::seconds(120));
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    // The order matters: an empty value counts as given here, which keeps the default out, and is
    // removed afterwards. Erasing first would let the valid bearer slip into the rows meant to
    // have no token.
    if (!req.has_header("Authorization")) req.headers.emplace("Authorization", bearer);
    // An empty Authorization stands for none.
    if (req.get_header_value("Authorization").empty()) req.headers.erase("Authorization");
    if (!c.content_type.empty()) req.headers.emplace("Content-Type", c.content_type);
    req.body = c.body;
    auto res = cli.send(req);
    // Without an answer `res` is empty and must not be dereferenced below. The ASSERT leaves the
    // whole test, so later rows do not run.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    // Holds for served and refused requests alike, OPTIONS included: browsers let a page of
    // another origin read an answer only if such a header allows it.
    EXPECT_FALSE(has_access_control_header(*res));
  }
}

// Separates three outcomes: a known id gives its document, an unknown id is still a success with
// JSON null, and a call that the command layer rejects gives 422 with plain text.
TEST_F(MarrowlarkServeTest, AnswersCommandsAsJsonOrErrorText) {
  auto known = process_->invoke("rule_doc", {{"id", "missing-title"}});
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.content_type, "application/json");
  auto doc = nlohmann::ordered_json::parse(known.body);
  EXPECT_EQ(doc["id"], "missing-title");
  EXPECT_EQ(doc["title"], "Missing title");

  auto unknown = process_->invoke("rule_doc", {{"id", "no-such-rule"}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "null");

  struct Case {
    std::string body;
    std::string text;
  };
  // These bodies are well formed, so they get past the 400 checks. 3.0 is refused although its
  // value is whole, and a call without `args` is treated as one with no arguments. The last text
  // needs its length, 25, because a std::string made from the bare literal would end at the NUL
  // after 10 characters.
  const std::vector<Case> cases = {
      {R"({"command":"delete_project","args":{"projectId":3.0}})",
       "command delete_project: argument projectId must be a 64-bit integer"},
      {R"({"command":"resume_crawl","args":{"crawlId":1}})", "command resume_crawl: missing argument finish"},
      {R"({"command":"rule_doc"})", "command rule_doc: missing argument id"},
      {R"({"command":"listProjects","args":{}})", "command listProjects not found"},
      {R"({"command":"","args":{}})", "command  not found"},
      {"{\"command\":\"no\\u0000such\"}", std::string("command no\0such not found", 25)},
  };
  httplib::Client cli = process_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = cli.Post("/invoke", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, c.text);
  }
}

TEST_F(MarrowlarkServeTest, TheEventStreamTakesTheTokenInItsAddress) {
  httplib::Client cli("127.0.0.1", process_->port());
  cli.set_read_timeout(std::chrono::seconds(60));
  std::string received;
  // An event stream stays open, so the receiver ends it by returning false once the greeting and
  // its blank line are in. Chunks are gathered first, as the greeting may arrive in pieces. The
  // cancelled request reports an error, so the test compares the received text and not `res`.
  auto res = cli.Get("/events?token=" + process_->token(), [&](const char* data, std::size_t size) {
    received.append(data, size);
    return received.find(": subscribed\n\n") == std::string::npos;
  });
  EXPECT_EQ(received, ": subscribed\n\n");
  // Right length and alphabet but the wrong value, so a check of the form alone would let it
  // through.
  auto refused = cli.Get("/events?token=" + std::string(64, 'f'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(MarrowlarkServeTest, ASecondInstanceOnTheSameDataFolderExits) {
  FinishedRun second = run_marrowlark({"--serve"}, home_->path());
  EXPECT_EQ(second.exit.code, 1);
  // Standard output stays empty, so a caller waiting for the address line cannot mistake this run
  // for a served one.
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Failed to setup app: Marrowlark is already running with the data folder " +
                            (home_->path() / "app.marrowlark.desktop").string() + "\n");
  // The first one serves on.
  EXPECT_EQ(process_->invoke("rule_doc", {{"id", "x"}}).status, 200);
}

// Each instance gets its own folder, since two on one folder exclude each other. The steps depend
// on each other: b must have ended before c takes its port, and c must still be running when
// `taken` asks for the same one.
TEST(MarrowlarkServe, EachLaunchHasItsOwnTokenAndEndsCleanlyOnSigterm) {
  TempDir home("mlk-serve-launch");
  MarrowlarkProcess a(home.file("a"));
  MarrowlarkProcess b(home.file("b"), {"--port", "0"});
  ASSERT_TRUE(a.ready()) << a.stderr_text();
  ASSERT_TRUE(b.ready()) << b.stderr_text();
  EXPECT_NE(a.token(), b.token());
  // Both listen at the same time on the same address, so their ports have to differ.
  EXPECT_NE(a.port(), b.port());
  httplib::Client cli("127.0.0.1", b.port());
  // The body lacks `id`, which would give 422 with b's own token; 401 shows that the token is
  // checked before the command is looked at.
  auto res = cli.Post("/invoke", {{"Authorization", "Bearer " + a.token()}}, R"({"command":"rule_doc"})",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  // A chosen port is the one served; it is free again once b has ended.
  ProcessExit b_exit = b.stop();
  // Code 0 means that the program caught the signal and returned by itself; a process killed by
  // SIGTERM has no exit code.
  EXPECT_EQ(b_exit.code, 0) << b.stderr_text();
  MarrowlarkProcess c(home.file("c"), {"--port", std::to_string(b.port())});
  ASSERT_TRUE(c.ready()) << c.stderr_text();
  EXPECT_EQ(c.port(), b.port());
  MarrowlarkProcess taken(home.file("d"), {"--port", std::to_string(c.port())});
  EXPECT_FALSE(taken.ready());
  // The command line was valid and listening failed, hence 1 and not the 2 of a usage error.
  EXPECT_EQ(taken.stop().code, 1);
  EXPECT_EQ(taken.stderr_text(), "Failed to start the command host: cannot listen on 127.0.0.1:" +
                                     std::to_string(c.port()) + "\n");
  EXPECT_EQ(a.stop().code, 0) << a.stderr_text();
  EXPECT_EQ(c.stop().code, 0) << c.stderr_text();
}

// 65536 is one above the largest port number, and "8x" shows that the whole argument must be a
// number, not just its start. A repeated option is refused like an unknown one.
TEST(MarrowlarkServe, AWrongCommandLineShowsTheUsage) {
  TempDir home("mlk-serve-usage");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--port", "0"}, {"--serve", "--port"}, {"--serve", "--port", "65536"}, {"--serve", "--port", "-1"},
           {"--serve", "--port", "8x"}, {"--serve", "--verbose"}, {"--serve", "--serve"}}) {
    FinishedRun run = run_marrowlark(args, home.path());
    EXPECT_EQ(run.exit.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err, "usage: marrowlark [--serve [--port N]]\n");
    EXPECT_EQ(run.out, "");
  }
  // The runs share one home, so a single check after the loop covers them all.
  EXPECT_FALSE(std::filesystem::exists(home.file("app.marrowlark.desktop")));
}

}  // namespace
}  // namespace mlk::testing
