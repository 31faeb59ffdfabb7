// Crawl retention: which crawls of a project keep their data folder.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace mlk::desktop_lib {

class AppState;

// Applies retention to one project. (Nothing is removed yet.)
Status apply_retention(AppState& state, std::int64_t project_id);

}  // namespace mlk::desktop_lib
