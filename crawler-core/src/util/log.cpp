/*
 * Writes log lines straight to the standard error descriptor, each built in full in memory first,
 * with errors flattened to text and passed through the same path.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/error.h"

namespace mlk {

void log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  for (char c : line) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // A short write resumes at the first unsent byte; EINTR retries, and other errors drop the
    // rest.
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void log_error(std::string_view prefix, const Error& error) {
  std::string line(prefix);
  if (!line.empty()) line += ": ";
  line += error.to_string();
  log_line(line);
}

}  // namespace mlk
