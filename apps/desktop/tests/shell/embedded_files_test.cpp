// The embedded file table, built by embed_files from the fixture folder
// tests/data/dist as the program's table is built from the front end's dist:
// request paths to files, content types and bytes, images byte for byte, a
// corrupt entry, the page's policy, and the script hashes.
#include "shell/embedded_files.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/desktop_shell.h"

namespace mlk::desktop_lib {

// The tests look files up in this table and compare them with the same files read from the dist
// folder on disk, so a file changed in the folder without rebuilding the table makes them fail.
const EmbeddedTable& fixture_files();

namespace {

const std::filesystem::path kDist = std::filesystem::path(MLK_TEST_DATA_DIR) / "dist";

// Binary mode keeps line endings and image bytes as they are. A file that can't be opened gives an
// empty string rather than an error, so a mistyped name shows up as a content mismatch.
std::string disk(const std::string& relative) {
  std::ifstream in(kDist / relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedFilesTest, RequestPathsAnswerTheFileOrTheStartPage) {
  const EmbeddedFiles files(fixture_files());
  struct Case {
    std::string path;
    std::string key;
    std::string type;
  };
  // The percent-encoded rows are decoded before lookup: %2D becomes "-" and finds the script,
  // while %2e%2e becomes ".." and ends at the start page like the plain form. %FF%FE is not valid
  // UTF-8 and ends there too. Backslashes count as slashes.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // through the ".html" candidate
      {"/assets/", "/index.html", "text/html"},  // the slash dropped, then every candidate fails
      {"/assets/app%2DBk2-x9.js", "/assets/app-Bk2-x9.js", "text/javascript"},
      {"\\assets\\style-Q-7.css", "/assets/style-Q-7.css", "text/css"},
      {"/assets\\style-Q-7.css", "/assets/style-Q-7.css", "text/css"},
      {"/projects/12/crawls", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/assets/%FF%FE.js", "/index.html", "text/html"},
      {"/assets/mark-D1.png", "/assets/mark-D1.png", "image/png"},
      {"/assets/logo-Zz9.png/", "/assets/logo-Zz9.png", "image/png"},
      {"/assets/blob.dat", "/assets/blob.dat", "application/octet-stream"},
      {"/INDEX.HTML", "/index.html", "text/html"},  // keys match exactly: the start page by fallback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = resolve_request(files, c.path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    // The key's leading slash is cut off because joining an absolute path to kDist would replace
    // the folder instead of extending it.
    EXPECT_EQ(served->content, disk(c.key.substr(1)));
  }
}

TEST(EmbeddedFilesTest, TheTableHoldsEveryFileCompressedAndNothingElse) {
  const EmbeddedFiles files(fixture_files());
  std::vector<std::string> keys;
  for (const EmbeddedEntry& e : files.list()) {
    keys.emplace_back(e.key);
    // Stored bytes equal to the file's would mean the entry was not compressed.
    EXPECT_NE(e.stored, disk(std::string(e.key.substr(1)))) << e.key;
  }
  // Sorting keeps the comparison independent of the order in which the table lists its entries.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/app-Bk2-x9.js", "/assets/blob.dat", "/assets/logo-Zz9.png",
                                            "/assets/mark-D1.png", "/assets/style-Q-7.css", "/index.html"}));
  // The PNGs come back byte for byte.
  EXPECT_EQ(files.get("/assets/logo-Zz9.png"), disk("assets/logo-Zz9.png"));
  EXPECT_EQ(files.get("/assets/mark-D1.png"), disk("assets/mark-D1.png"));
  // Unlike resolve_request, get takes exact keys only: no added slash or extension, no case
  // folding and no fallback to the start page.
  for (const char* absent : {"", "/", "index.html", "/assets", "/assets/mark-D1.PNG", "/index.htm"}) {
    EXPECT_FALSE(files.get(absent)) << absent;
  }
}

TEST(EmbeddedFilesTest, AnEntryThatDoesNotDecompressCountsAsMissing) {
  const EmbeddedTable& real = fixture_files();
  // The entries are copied so that the damage stays out of the shared fixture table.
  std::vector<EmbeddedEntry> entries(real.entries.begin(), real.entries.end());
  std::vector<std::string> damaged;
  // Entries are pointed at strings held in this vector, so it must not reallocate while it grows.
  // At most one string is added per entry, so this capacity is enough.
  damaged.reserve(entries.size());
  for (EmbeddedEntry& e : entries) {
    if (e.key == "/assets/style-Q-7.css") {
      damaged.emplace_back(e.stored.substr(0, e.stored.size() - 1));  // ends early
    } else if (e.key == "/assets/app-Bk2-x9.js") {
      damaged.emplace_back(std::string(e.stored) + "x");  // bytes after the end
    } else if (e.key == "/assets/mark-D1.png") {
      damaged.emplace_back(std::string(e.stored.size(), '\xff'));  // not Brotli
    } else {
      continue;
    }
    e.stored = damaged.back();
  }
  // The keys and their order are unchanged, so the original seed and displacements still find each
  // entry and only decompression can fail.
  const EmbeddedTable table{real.seed, real.displacements, entries, real.script_hashes};
  const EmbeddedFiles files(table);
  for (const char* path : {"/assets/style-Q-7.css", "/assets/app-Bk2-x9.js", "/assets/mark-D1.png"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(files.get(path));
    // A damaged entry falls back to the start page just as an unknown path does.
    auto served = resolve_request(files, path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
  }
  EXPECT_TRUE(files.get("/assets/logo-Zz9.png"));
}

TEST(EmbeddedFilesTest, PagesCarryThePolicyAndScriptsHaveTheirHashes) {
  const EmbeddedFiles files(fixture_files());
  // The query and fragment play no part in the lookup, and /crawls matches no file, so this is the
  // start page served under another path.
  auto page = serve_app_address(files, "marrowlark://app/crawls?x=1#top", true);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_EQ(page.headers.size(), 1u);
  EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(page.headers[0].second, kContentSecurityPolicy);
  for (const char* part : {"default-src 'self'", "script-src 'self'", "object-src 'none'", "frame-src 'none'",
                           "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_NE(kContentSecurityPolicy.find(part), std::string_view::npos) << part;
  }
  // This rules out 'unsafe-inline' and 'unsafe-eval' in every directive at once.
  EXPECT_EQ(kContentSecurityPolicy.find("unsafe"), std::string_view::npos);
  EXPECT_TRUE(serve_app_address(files, "marrowlark://app/assets/mark-D1.png", true).headers.empty());
  // With the last argument false even an HTML page comes without the policy header.
  EXPECT_TRUE(serve_app_address(files, "marrowlark://app/", false).headers.empty());
  EXPECT_EQ(serve_app_address(files, "marrowlark://other/", true).status, 404);
  // The host must match in full; beginning with "app" is not enough.
  EXPECT_EQ(serve_app_address(files, "marrowlark://app.evil/", true).status, 404);

  // sodium_init returns 1 when the library is already initialised and -1 on failure, so a repeated
  // call still passes.
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::string js = disk("assets/app-Bk2-x9.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(js.data()), js.size());
  // The length macro counts the terminating null, which lets b64 be read as a C string below.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  const auto hashes = files.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], "'sha256-" + std::string(b64) + "'");
  // A 32-byte digest takes 44 base64 characters with padding; "sha256-" adds 7 and the two quotes
  // 2, giving 53.
  EXPECT_EQ(hashes[0].size(), 53u);
}

TEST(EmbeddedFilesTest, TheProgramsOwnTablesHaveAStartPageAndAnIcon) {
  auto start = resolve_request(EmbeddedFiles(frontend_files()), "/");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->content_type, "text/html");
  auto icon = EmbeddedFiles(app_icon_files()).get("/marrowlark.png");
  ASSERT_TRUE(icon);
  // The name "x" has no extension, so the type has to come from the icon's bytes.
  EXPECT_EQ(embedded_content_type("x", *icon), "image/png");
}

}  // namespace
}  // namespace mlk::desktop_lib
