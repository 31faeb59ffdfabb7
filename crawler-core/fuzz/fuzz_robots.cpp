// The robots.txt parser and matcher. Input: a URL path to test on the first
// line, the robots.txt file after it.
#include "engine/robots.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  std::string_view file;
  const std::string_view path = fuzz::first_line(fuzz::as_text(data, size), file);

  auto rules = parse_robots(file, "Marrowlark");
  if (rules) {
    (void)rules->is_allowed(path);
    (void)rules->is_allowed("https://example.com/" + std::string(path));
  }
  const RobotsFile answer = robots_file_from_answer(200, file, "Marrowlark");
  (void)robots_allows(answer, path);
  const auto bots = check_ai_bot_access(file, "https://example.com/" + std::string(path));
  MLK_FUZZ_CHECK(bots.size() == AI_CRAWLERS.size());
  return 0;
}
