/*
 * Checks the exact JSON text bfdStatusJSON produces for no interfaces, an interface with no
 * sessions, and a mix of up and down sessions.
 */
#include "bfd_status.h"

#include <gtest/gtest.h>

namespace vantra::main {
namespace {

// Builds a time from nanoseconds since the Unix epoch.
orso::Time at(int64_t unixNanos) {
    return orso::Time(orso::SysTime(std::chrono::nanoseconds(unixNanos)), {});
}

TEST(BFDStatusJSON, InterfacesPeersAndStates) {
    struct Case {
        const char* name;
        std::map<std::string, std::map<std::string, bfd::SessionStatus>> status;
        const char* json;
    };
    // Interfaces and peers are listed out of order, yet the expected text has its keys in sorted
    // order. The fractions of the "since" times appear as .5 and .25, or not at all on a whole
    // second.
    const Case cases[] = {
        {"none", {}, "{}"},
        {"interface without sessions", {{"wg0", {}}}, R"({"wg0":{}})"},
        {"up and down",
         {{"wg1",
           {{"b", {"10.9.1.3", false, at(1'700'000'100'250'000'000)}},
            {"a", {"10.9.1.2", true, at(1'700'000'000'000'000'000)}}}},
          {"wg0", {{"hub", {"10.9.0.2", true, at(1'700'000'000'500'000'000)}}}}},
         R"({"wg0":{"hub":{"remote":"10.9.0.2","since":"2023-11-14T22:13:20.5Z","state":"up"}},)"
         R"("wg1":{"a":{"remote":"10.9.1.2","since":"2023-11-14T22:13:20Z","state":"up"},)"
         R"("b":{"remote":"10.9.1.3","since":"2023-11-14T22:15:00.25Z","state":"down"}}})"},
    };
    for (const Case& c : cases) {
        // The result is compared as dumped text, so key order and time format both count.
        EXPECT_EQ(bfdStatusJSON(c.status).dump(), c.json) << c.name;
    }
}

}  // namespace
}  // namespace vantra::main
