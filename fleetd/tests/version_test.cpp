/*
 * Tests the agent's version string and the two version helpers. compare_versions compares
 * dot-separated parts as numbers, treats missing parts as zero, and ignores text from a non-digit
 * onward, as "1.1.9-rc1" shows. is_release_version accepts only three dot-separated digit runs.
 */
#include <gtest/gtest.h>

#include "version.h"

namespace fleetd {
namespace {

// compare_versions may return any negative or positive value, so it is reduced to -1, 0 or 1. For
// example, -7 gives 0 - 1 = -1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(Version, IsTheAgentsRelease) {
    EXPECT_STREQ(agent_version(), "1.1.9");
}

TEST(Version, ComparesPartByPartNumerically) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.1.9", "1.2.0", -1}, {"1.1.9", "1.1.9", 0},  {"1.1.9", "1.1.10", -1}, {"2.0.0", "1.99.99", 1},
        {"1.2", "1.2.0", 0},    {"1", "1.0.1", -1},     {"", "0.0.0", 0},        {"1.x.3", "1.0.0", 0},
        {"10.0.0", "9.9.9", 1}, {"1.1.9-rc1", "1.1.9", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(compare_versions(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        // Every case is also checked with the operands swapped, so the result must flip sign.
        EXPECT_EQ(sign(compare_versions(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(Version, ReleaseVersionsAreThreeDecimalNumbers) {
    for (const char* text : {"1.2.0", "0.0.0", "10.20.30", "01.2.3", "123456789.1.12"}) {
        EXPECT_TRUE(is_release_version(text)) << text;
    }
    // A first part of ten digits is refused while nine digits pass, as do leading zeros such as
    // "01".
    for (const char* text : {"", "1", "1.2", "1.2.", ".1.2", "1..2", "1.2.3.4", "1.2.x", "1.2.0-rc1", "+1.2.3",
                             " 1.2.3", "1.2.0/../x", "1234567890.1.123"}) {
        EXPECT_FALSE(is_release_version(text)) << text;
    }
}

TEST(Version, ComparesNumbersBeyondThirtyTwoBits) {
    EXPECT_LT(compare_versions("1.1.9", "9999999999.0.0"), 0);
    // 4294967297 is 2^32 + 1, so a 32-bit reading would give 1 and make this equal to "1.1.0".
    EXPECT_GT(compare_versions("1.4294967297.0", "1.1.0"), 0);
}

}  // namespace
}  // namespace fleetd
