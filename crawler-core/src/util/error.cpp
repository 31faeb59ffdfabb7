/*
 * Joins an error's messages outermost first, keeping separators even around empty messages.
 */
#include "util/error.h"

namespace mlk {

std::string Error::to_string() const {
  std::string out;
  for (const auto& link : chain_) {
    if (!out.empty() || &link != &chain_.front()) out += ": ";
    out += link;
  }
  return out;
}

}  // namespace mlk
