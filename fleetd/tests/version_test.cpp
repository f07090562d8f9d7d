#include <gtest/gtest.h>

#include "version.h"

namespace fleetd {
namespace {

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
        EXPECT_EQ(sign(compare_versions(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace fleetd
