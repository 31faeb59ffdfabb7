/*
 * Reads the system clock, which can step backwards between calls.
 */
#include "util/clock.h"

#include <chrono>

namespace mlk {

std::int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace mlk
