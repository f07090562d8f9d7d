// The controller's version answer and the bundle's download URLs.
#include "self_update.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace fleetd {
namespace {

TEST(SelfUpdate, VersionAnswerNamesTheControllerAndTheLatestAgent) {
    LogCapture& log = fresh_log();
    std::optional<VersionInfo> info =
        parse_version_info(R"({"app": "controller-2024.10.1", "agent": "1.2.0", "notes": "x"})");
    ASSERT_TRUE(info);
    // The app string "controller-2024.10.1" has 20 characters; the field and the single INFO line
    // both keep its first 15, "controller-2024", while the agent version passes whole.
    EXPECT_EQ(info->app, "controller-2024");  // logged only, so cut to its limit
    EXPECT_EQ(info->agent, "1.2.0");
    EXPECT_EQ(log.lines_from(ORSOLOG_INFO),
              (std::vector<LogLine>{{ORSOLOG_INFO, "Parsed version info: app_version=controller-2024, agent_version=1.2.0"}}));
}

// Each body must give nullopt and exactly one ERROR line. Bodies that are not a JSON object share
// one message. Objects share the other when app or agent is missing or not a string, or when the
// agent is not three dot-separated unsigned numbers of at most 15 characters with nothing around
// them.
TEST(SelfUpdate, RefusesAnswersWithoutBothVersionsOrWithAnAgentThatIsNotThreeNumbers) {
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {"not json", "Error parsing JSON response for version info"},
        {R"(["1.2.0"])", "Error parsing JSON response for version info"},
        {"", "Error parsing JSON response for version info"},
        {R"({"agent": "1.2.0"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": 2, "agent": "1.2.0"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": 120})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": "1.2.0/../x"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": "1.2"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": "1.2.0.1"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": "1.2.x"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": "1..2"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": "-1.2.0"})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": "1.2.0 "})", "Invalid JSON format: missing app/agent fields"},
        {R"({"app": "2.0", "agent": "1.2.0\n"})", "Invalid JSON format: missing app/agent fields"},
        // Longer than 15 characters: cut, it would name another version.
        {R"({"app": "2.0", "agent": "1.2.3456789012345"})", "Invalid JSON format: missing app/agent fields"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps one case's lines out of the next comparison.
        LogCapture& log = fresh_log();
        EXPECT_FALSE(parse_version_info(c.body)) << c.body;
        // lines_from(ORSOLOG_INFO) returns the ERROR line, so comparing against a one-element list
        // also proves that a refused body logs no INFO line.
        EXPECT_EQ(log.lines_from(ORSOLOG_INFO), (std::vector<LogLine>{{ORSOLOG_ERROR, c.error}})) << c.body;
    }
}

// Scheme, host and port are kept verbatim; the two URLs differ only in the path, agent against
// agent.sig.
TEST(SelfUpdate, DownloadUrlsCarryTheVersionAndTheModelUrlEncoded) {
    EXPECT_EQ(agent_bundle_url("https://c.example:8443", "1.2.0", "ORSO-RX5"),
              "https://c.example:8443/api/dl/agent?version=1.2.0&model=ORSO-RX5");
    EXPECT_EQ(agent_signature_url("https://c.example:8443", "1.2.0", "ORSO-RX5"),
              "https://c.example:8443/api/dl/agent.sig?version=1.2.0&model=ORSO-RX5");
    // Space, slash, ampersand, equals and hash become percent escapes, so a model cannot add query
    // parameters or a fragment. Each non-ASCII byte is escaped on its own in upper-case hex, and
    // tilde, underscore and period stay as they are.
    EXPECT_EQ(agent_bundle_url("https://c", "10.0.1", "RX 5/v2&x=1#\xc3\xa9~_."),
              "https://c/api/dl/agent?version=10.0.1&model=RX%205%2Fv2%26x%3D1%23%C3%A9~_.");
    // An empty model still leaves the model parameter, with an empty value.
    EXPECT_EQ(agent_bundle_url("https://c", "1.2.0", ""), "https://c/api/dl/agent?version=1.2.0&model=");
}

}  // namespace
}  // namespace fleetd
