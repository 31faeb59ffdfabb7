#include "core/retention.h"

namespace mlk::desktop_lib {

Status apply_retention(AppState&, std::int64_t) { return ok(); }

}  // namespace mlk::desktop_lib
