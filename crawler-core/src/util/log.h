// Reports to standard error, one whole line per call.
#pragma once

#include <string_view>

namespace mlk {

class Error;

// Writes `line` and a line feed to standard error in one write, so lines from
// different threads never interleave. Line breaks inside `line` become spaces.
void log_line(std::string_view line);

// Writes the error's whole chain as one line, after an optional prefix.
void log_error(std::string_view prefix, const Error& error);

}  // namespace mlk
