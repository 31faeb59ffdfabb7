// The updater settings fixed when the program is built: the endpoint and the
// public key come from the CMake cache (MLK_UPDATE_ENDPOINT,
// MLK_UPDATE_PUBKEY), the version is the package version, the target is
// "linux" and the architecture the one the program was compiled for.
#pragma once

#include <filesystem>
#include <string_view>

#include "update/updater.h"

namespace mlk::update {

std::string_view package_version();

// `program` is the executable path recorded at start-up.
UpdaterSettings built_in_updater_settings(std::filesystem::path program);

}  // namespace mlk::update
