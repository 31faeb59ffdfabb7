/*
 * Assembles the updater settings from build-time macros plus the program path the caller passes
 * in; the processor macro picks the architecture name, and a processor other than the two listed
 * stops the build.
 */
#include "update/build_settings.h"

#include <utility>

namespace mlk::update {

namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "no update architecture name for this processor"
#endif

}  // namespace

std::string_view package_version() { return MLK_PACKAGE_VERSION; }

UpdaterSettings built_in_updater_settings(std::filesystem::path program) {
  UpdaterSettings s;
  s.endpoint = MLK_UPDATE_ENDPOINT;
  s.pubkey = MLK_UPDATE_PUBKEY;
  s.current_version = std::string(package_version());
  s.target = "linux";
  s.arch = std::string(kArch);
  s.program = std::move(program);
  return s;
}

}  // namespace mlk::update
