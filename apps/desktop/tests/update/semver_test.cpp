// Semantic versions: what reads, and the precedence that decides whether an
// update is newer.
#include "update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mlk::update {
namespace {

// Tests parse_semver on texts it must accept or refuse, then compare_semver on the parsed values.
// Parsing comes first because comparison takes parsed versions, not text.
TEST(SemVer, ReadsOnlyStrictVersions) {
  // The last entry is 2^64 - 1, the largest number that fits in 64 bits; the refused list below
  // has the next one up.
  for (const char* ok : {"1.0.0", "0.0.0", "10.20.30", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y.z--",
                         "1.0.0+build.5", "1.0.0-rc.1+sha.abc", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semver(ok)) << ok;
  }
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+",
                          "1.0.0-a..b", "1.0.0-a_b", " 1.0.0", "1.0.0 ", "18446744073709551616.0.0", "1.-1.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(SemVer, PrecedenceFollowsTheStandard) {
  // semver.org's example order, then a few more.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.2.0",      "1.10.0",       "2.0.0"};
  // All 144 ordered pairs are compared, so both directions and equality are covered. Numeric parts
  // must compare as numbers: beta.2 comes before beta.11, though as text it would come after.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int got = compare_semver(*parse_semver(ascending[i]), *parse_semver(ascending[j]));
      EXPECT_EQ(got < 0, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(got == 0, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata does not take part in precedence.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}

}  // namespace
}  // namespace mlk::update
