// Wall-clock time as Unix milliseconds.
#pragma once

#include <cstdint>

namespace mlk {

std::int64_t unix_millis();

}  // namespace mlk
