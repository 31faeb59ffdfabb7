// The sitemap reader: XML documents, and gzip files decoded under a cap.
#include "engine/sitemap.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  const std::string_view input = fuzz::as_text(data, size);
  // 1 << 20 is 1,048,576 bytes; it bounds the decoded size, so a small archive can't expand
  // without limit.
  constexpr std::size_t kCap = 1 << 20;
  if (is_gzip(input)) {
    auto decoded = decode_gzip(input, kCap);
    if (decoded) {
      MLK_FUZZ_CHECK(decoded->size() <= kCap);
      (void)parse_sitemap(*decoded);
    }
    // Gzip input ends here whether or not it decoded; its raw bytes are not read as XML.
    return 0;
  }
  auto parsed = parse_sitemap(input);
  if (parsed) {
    for (const SitemapEntry& e : parsed->entries) MLK_FUZZ_CHECK(!e.loc.empty());
  }
  return 0;
}
