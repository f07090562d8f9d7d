#include "main/bfd_status.h"

#include <gtest/gtest.h>

namespace vantra::main {
namespace {

TEST(BFDStatusJSON, InterfacesPeersAndStates) {
    struct Case {
        const char* name;
        std::map<std::string, std::map<std::string, bfd::SessionStatus>> status;
        const char* json;
    };
    const Case cases[] = {
        {"none", {}, "{}"},
        {"interface without sessions", {{"wg0", {}}}, R"({"wg0":{}})"},
        {"up and down",
         {{"wg1", {{"b", {"10.9.1.3", false}}, {"a", {"10.9.1.2", true}}}},
          {"wg0", {{"hub", {"10.9.0.2", true}}}}},
         R"({"wg0":{"hub":{"remote":"10.9.0.2","state":"up"}},)"
         R"("wg1":{"a":{"remote":"10.9.1.2","state":"up"},"b":{"remote":"10.9.1.3","state":"down"}}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bfdStatusJSON(c.status).dump(), c.json) << c.name;
    }
}

}  // namespace
}  // namespace vantra::main
