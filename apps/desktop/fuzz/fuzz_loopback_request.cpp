// The loopback server's request reader. The first input byte picks the
// limits (small ones, so that every cap is within reach, or the server's
// own), the second the sizes of the pieces the rest arrives in, as a network
// cuts a stream. The rest is read once whole and once piece by piece: both
// must read the same requests and end on the same error, and neither may hold
// more than the limits allow.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "shell/loopback_server.h"

namespace {

using mlk::desktop_lib::HttpLimits;
using mlk::desktop_lib::HttpRequest;
using Parser = mlk::desktop_lib::HttpRequestParser;

// The longest chunk-size line the reader holds while it waits for its end.
constexpr std::size_t kMaxChunkLine = 1024;

HttpLimits limits_for(std::uint8_t pick) {
  HttpLimits limits;
  if (pick & 1) return limits;
  limits.max_head_bytes = 64 + (pick >> 1) % 8 * 32;
  limits.max_header_count = (pick >> 4) % 6;
  limits.max_body = 40u * ((pick >> 1) % 4);
  return limits;
}

// What one reading made of the bytes.
struct Transcript {
  std::vector<std::string> requests;  // each in a canonical form
  int error = 0;
  bool operator==(const Transcript&) const = default;
};

std::string canonical(const HttpRequest& req) {
  std::string out = req.method + ' ' + req.target + '\n';
  for (const auto& [name, value] : req.headers) out += name + ':' + value + '\n';
  out += std::to_string(req.body.size()) + '\n' + req.body;
  return out;
}

// Reads on until the parser needs more bytes or fails; false once it failed.
bool drain(Parser& parser, const HttpLimits& limits, Transcript& t) {
  bool head_seen = false;
  for (;;) {
    const Parser::Event e = parser.next();
    MLK_FUZZ_CHECK(parser.request().body.size() <= limits.max_body);
    MLK_FUZZ_CHECK(parser.request().headers.size() <= limits.max_header_count);
    switch (e) {
      case Parser::Event::more:
        MLK_FUZZ_CHECK(parser.buffered() <= std::max(limits.max_head_bytes, kMaxChunkLine));
        return true;
      case Parser::Event::head:
        // A head is reported once, before any of its body is read.
        MLK_FUZZ_CHECK(!head_seen);
        MLK_FUZZ_CHECK(parser.request().body.empty());
        MLK_FUZZ_CHECK(!parser.request().method.empty());
        MLK_FUZZ_CHECK(parser.request().target.starts_with('/'));
        head_seen = true;
        break;
      case Parser::Event::request: {
        if (!parser.chunked()) {
          MLK_FUZZ_CHECK(parser.request().body.size() == parser.content_length());
        }
        const HttpRequest req = parser.take();
        t.requests.push_back(canonical(req));
        head_seen = false;
        break;
      }
      case Parser::Event::error: {
        const int s = parser.error_status();
        MLK_FUZZ_CHECK(s == 400 || s == 413 || s == 431 || s == 501 || s == 505);
        MLK_FUZZ_CHECK(!parser.error_text().empty());
        MLK_FUZZ_CHECK(parser.next() == Parser::Event::error);
        t.error = s;
        return false;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const HttpLimits limits = limits_for(data[0]);
  std::uint32_t seed = data[1] * 2654435761u + 1;
  const std::string_view input = mlk::fuzz::as_text(data + 2, size - 2);

  Transcript whole;
  {
    Parser parser(limits);
    parser.feed(input);
    drain(parser, limits, whole);
  }

  Transcript pieces;
  {
    Parser parser(limits);
    std::string_view rest = input;
    bool reading = true;
    while (reading && !rest.empty()) {
      seed = seed * 1103515245u + 12345u;
      // Mostly small pieces, now and then a large one.
      const std::size_t want =
          (seed >> 16) % 8 == 0 ? (seed >> 8) % 4096 + 1 : (seed >> 16) % 7 + 1;
      const std::size_t n = std::min(want, rest.size());
      parser.feed(rest.substr(0, n));
      rest.remove_prefix(n);
      reading = drain(parser, limits, pieces);
    }
  }
  MLK_FUZZ_CHECK(whole == pieces);
  return 0;
}
