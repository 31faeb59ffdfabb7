// Long text runs stood in for while the HTML parser runs: the tree must be
// the one the page itself parses to.
#include "../tests/support/html_tree_dump.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  const std::string html(fuzz::as_text(data, size));
  MLK_FUZZ_CHECK(testing::html_tree_dump_of(html, true) == testing::html_tree_dump_of(html, false));
  return 0;
}
