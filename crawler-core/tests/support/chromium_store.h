// Points the headless browser's download at a loopback store. The render
// module defines these functions only in builds with the test suite
// (MLK_TEST_HOOKS); nothing in the program calls them, and no command
// argument or setting reaches them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace mlk::test_hooks {

// From now on install_chromium downloads from https://host:port and trusts
// only the certificates in `ca_file` (PEM).
void set_chromium_store(const std::string& host, std::uint16_t port, const std::filesystem::path& ca_file);
// Back to Google's store and the system's certificates.
void reset_chromium_store();

// set_chromium_store for the lifetime of the object.
class ScopedChromiumStore {
 public:
  ScopedChromiumStore(const std::string& host, std::uint16_t port, const std::filesystem::path& ca_file) {
    set_chromium_store(host, port, ca_file);
  }
  ~ScopedChromiumStore() { reset_chromium_store(); }
  ScopedChromiumStore(const ScopedChromiumStore&) = delete;
  ScopedChromiumStore& operator=(const ScopedChromiumStore&) = delete;
};

}  // namespace mlk::test_hooks
