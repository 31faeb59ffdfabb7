// The DevTools message reader: the pipe's bytes split into messages (in
// pieces of the size the first byte says, as reads would hand them over),
// each message read as an answer or an event.
#include <algorithm>

#include "fuzz_input.h"
#include "render/devtools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  constexpr std::uint64_t kMax = 4096;

  DevToolsMessageSplitter splitter(kMax);
  std::size_t messages = 0;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::string_view part = input.substr(at, piece);
    splitter.take(part.data(), part.size());
    while (!splitter.ready().empty()) {
      std::string text = std::move(splitter.ready().front());
      splitter.ready().pop_front();
      MLK_FUZZ_CHECK(text.size() <= kMax);
      MLK_FUZZ_CHECK(text.find('\0') == std::string::npos);
      const std::size_t length = text.size();
      auto message = read_devtools_message(text);
      MLK_FUZZ_CHECK(text.size() == length);  // the surrogate repair keeps the length
      if (message) {
        MLK_FUZZ_CHECK(message->body.is_object());
        MLK_FUZZ_CHECK(message->id.has_value() != !message->method.empty());
        // What the connection does with the body: dump it for messages.
        (void)message->body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      ++messages;
    }
  }
  MLK_FUZZ_CHECK(messages <= static_cast<std::size_t>(std::count(input.begin(), input.end(), '\0')));
  return 0;
}
