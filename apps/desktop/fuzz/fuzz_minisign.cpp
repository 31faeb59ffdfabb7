// The minisign key and signature readers, and the check of a signature that
// reads against a key that reads.
#include "fuzz_input.h"
#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  std::string_view rest;
  const std::string_view encoded = fuzz::first_line(fuzz::as_text(data, size), rest);

  auto key = update::read_minisign_key(rest);
  auto key64 = update::read_minisign_key_base64(encoded);
  auto signature = update::read_minisign_signature(rest);
  if (signature) {
    if (key) (void)update::verify_minisign(*key, *signature, encoded);
    if (key64) (void)update::verify_minisign(*key64, *signature, encoded);
    MLK_FUZZ_CHECK(update::key_id_text(signature->key_id).size() == 16);
  }
  return 0;
}
