// Semantic versions (semver.org 2.0.0): reading and precedence.
//
// "MAJOR.MINOR.PATCH", then optionally "-" and dot-separated pre-release
// identifiers, then optionally "+" and build identifiers. Numbers have no
// leading zeros (a numeric pre-release identifier neither) and fit 64 bits;
// identifiers are non-empty runs of [0-9A-Za-z-]. No "v" prefix, no white
// space.
//
// Precedence: major, minor and patch as numbers; a version with a
// pre-release comes before the same version without one; pre-releases
// compare identifier by identifier (numeric ones as numbers and before
// alphanumeric ones, alphanumeric ones by their ASCII bytes), a shorter list
// first when all shared ones are equal. Build metadata plays no part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mlk::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};

std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` comes before, with or after `b`.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace mlk::update
