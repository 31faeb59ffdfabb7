// The update service's manifest, signature included.
#include "fuzz_input.h"
#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  auto manifest = update::read_update_manifest(fuzz::as_text(data, size));
  if (manifest) {
    // The raw document is kept beside the parsed fields and has to be a JSON object; a readable
    // manifest's version must parse too.
    MLK_FUZZ_CHECK(manifest->raw.is_object());
    MLK_FUZZ_CHECK(update::parse_semver(manifest->version).has_value());
  }
  return 0;
}
