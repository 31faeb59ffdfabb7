// The strict JSON reader (tree and events agree) and the crawl settings
// reader (what it accepts validates or fails cleanly, and writes back to a
// text it reads again the same).
#include "engine/settings.h"
#include "fuzz_input.h"
#include "util/json.h"

namespace {

class Counter : public mlk::JsonEventHandler {
 public:
  void begin_object(std::size_t) override { ++events; }
  void begin_array(std::size_t) override { ++events; }
  void key(std::string_view, std::size_t) override { ++events; }
  void string_value(std::string_view, mlk::JsonSpan) override { ++events; }
  std::size_t events = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  const std::string_view input = fuzz::as_text(data, size);

  JsonError tree_error;
  auto tree = read_json(input, {}, &tree_error);
  Counter counter;
  JsonError event_error;
  const Status events = read_json_events(input, counter, {}, &event_error);
  MLK_FUZZ_CHECK(tree.has_value() == events.has_value());
  if (!tree) {
    MLK_FUZZ_CHECK(tree.error().message() == events.error().message());
    MLK_FUZZ_CHECK(tree_error.line == event_error.line && tree_error.column == event_error.column);
  }

  auto config = crawl_config_from_json(input);
  if (config) {
    (void)validate_settings(*config);
    const std::string written = crawl_config_to_json(*config);
    auto again = crawl_config_from_json(written);
    MLK_FUZZ_CHECK(again.has_value());
    MLK_FUZZ_CHECK(crawl_config_to_json(*again) == written);
  }
  return 0;
}
