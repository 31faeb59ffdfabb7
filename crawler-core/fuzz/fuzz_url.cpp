// The URL parser: parse with and without a base, serialise, and the round
// trip (a serialised URL parses to itself). Input: the base on the first
// line, the text to parse after it.
#include "fuzz_input.h"
#include "parse/page.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  std::string_view rest;
  const std::string_view base_text = fuzz::first_line(fuzz::as_text(data, size), rest);

  auto round_trip = [](const Url& url) {
    auto again = parse_url(url.href());
    MLK_FUZZ_CHECK(again.has_value());
    MLK_FUZZ_CHECK(again->href() == url.href());
    MLK_FUZZ_CHECK(again->origin() == url.origin());
    // Every accessor is a view into href(): touch them all.
    (void)url.scheme(), (void)url.username(), (void)url.password(), (void)url.host();
    (void)url.port_or_default(), (void)url.path(), (void)url.query(), (void)url.fragment();
    MLK_FUZZ_CHECK(url.href_without_fragment().size() <= url.href().size());
  };

  auto base = parse_url(base_text);
  if (base) round_trip(*base);
  auto alone = parse_url(rest);
  if (alone) round_trip(*alone);
  if (base) {
    auto joined = parse_url(rest, &*base);
    if (joined) round_trip(*joined);
    if (auto resolved = resolve_href(*base, rest)) round_trip(*resolved);
  }
  if (base_text.size() < 4096) (void)domain_to_ascii(base_text);
  return 0;
}
