// The "snmpactions" command up to its SNMP request: what it refuses, in the order it checks, and
// the failures before anything is sent (loopback only).
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "fields.h"
#include "log_capture.h"

namespace fleetd {
namespace {

// A complete, valid set action for device sw1 on loopback. Each refusal case changes or drops one
// member of it, so that exactly one check fails.
Json action_json() {
    return {{"deviceid", "sw1"},           {"ip", "127.0.0.1"},
            {"snmpversion", "2c"},         {"write_community", "private"},
            {"oid", ".1.3.6.1.2.1.1.4.0"}, {"type", "s"},
            {"value", "ops@example.net"}};
}

// Puts the action under the "action" key and serialises the whole object, which gives the text
// form snmpactions receives as its payload.
std::string command(const Json& action) {
    return Json{{"action", action}}.dump();
}

// Sets one member, or adds it if absent, on a copy of the valid action. The value is a Json of any
// type, so a case such as "value a number" can put a non-string where a string is expected.
std::string with(const char* key, Json value) {
    Json action = action_json();
    action[key] = std::move(value);
    return command(action);
}

std::string without(const char* key) {
    Json action = action_json();
    action.erase(key);
    return command(action);
}

struct Refusal {
    const char* name;
    Payload payload;
    std::string error;
};

// The agent's log (INFO and above) and net-snmp's own prints on standard error.
struct Outcome {
    std::vector<LogLine> log;
    std::string printed;
};

// Standard error is captured only around the snmpactions call. Capturing must start before the
// call and be collected after it, so net-snmp's direct prints are kept apart from the agent's log.
Outcome run(const Payload& payload) {
    LogCapture& capture = fresh_log();
    testing::internal::CaptureStderr();
    snmpactions(payload);
    std::string printed = testing::internal::GetCapturedStderr();
    return {capture.lines_from(ORSOLOG_INFO), printed};
}

// The cases follow the order of the checks: absent or unparsable payload, then a missing or
// non-object action, then each required member, then the version. A member of the wrong type is
// reported as missing, and the error for an unsupported version names the device id.
TEST(SnmpActions, RefusedPayloadsLogOneErrorAndStopBeforeAnySession) {
    const std::string missing = "Missing required fields in payload.\n";
    // A top-level array such as "[]" is valid JSON, yet it gets the parse error rather than "No
    // action object".
    const Refusal cases[] = {
        {"no payload", std::nullopt, "Invalid JSON payload.\n"},
        {"not JSON", R"({"action": {)", "Error parsing JSON payload.\n"},
        {"an array", "[]", "Error parsing JSON payload.\n"},
        {"no action", "{}", "No action object in payload.\n"},
        {"action a string", R"({"action": "set"})", "No action object in payload.\n"},
        {"no deviceid", without("deviceid"), missing},
        {"no ip", without("ip"), missing},
        {"no snmpversion", without("snmpversion"), missing},
        {"no write_community", without("write_community"), missing},
        {"no oid", without("oid"), missing},
        {"no type", without("type"), missing},
        {"no value", without("value"), missing},
        {"value a number", with("value", 5), missing},
        // Members are all checked before the version.
        {"no value and version 2",
         [] {
             Json action = action_json();
             action.erase("value");
             action["snmpversion"] = "2";
             return command(action);
         }(),
         missing},
        {"version 2", with("snmpversion", "2"), "Unsupported SNMP version for device sw1\n"},
        {"version v2c", with("snmpversion", "v2c"), "Unsupported SNMP version for device sw1\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(c.payload);
        // The whole log is compared with a one-line vector, so any extra line at INFO or above
        // also fails the case.
        EXPECT_EQ(outcome.log, (std::vector<LogLine>{{ORSOLOG_ERROR, c.error}}));
        // An empty capture shows that net-snmp printed nothing, which is expected when no session
        // was opened.
        EXPECT_EQ(outcome.printed, "");
    }
}

// The log is empty when the only report comes from net-snmp's own print, as in the unparsable OID
// case.
struct Failure {
    const char* name;
    std::string payload;
    std::vector<LogLine> log;
    const char* printed;  // how net-snmp's own print starts; empty when none
};

// Each stops before a request goes out: nothing listens on the TCP port, and a UDP session sends
// nothing until its first request.
TEST(SnmpActions, FailuresBeforeTheRequestAreReportedWhereTheyBelong) {
    // An OID net-snmp cannot parse leaves no agent log line. For a bad value or type, net-snmp's
    // error text is appended to the agent's message, and the quoted part for type "zone" shows
    // only its first letter, "z".
    const Failure cases[] = {
        {"session refused",
         with("ip", "tcp:127.0.0.1:1"),
         {{ORSOLOG_ERROR, "Failed to open SNMP session for tcp:127.0.0.1:1\n"}},
         "snmp_open: "},
        {"unparsable OID", with("oid", "1.3.six.1"), {}, "snmp_parse_oid: "},
        {"integer value not a number",
         [] {
             Json action = action_json();
             action["type"] = "integer";
             action["value"] = "abc";
             return command(action);
         }(),
         {{ORSOLOG_ERROR,
           "Invalid value of type integer for OID .1.3.6.1.2.1.1.4.0 on device sw1: "
           "Value out of range (abc)\n"}},
         ""},
        {"type letter net-snmp does not know",
         with("type", "zone"),
         {{ORSOLOG_ERROR,
           "Invalid value of type zone for OID .1.3.6.1.2.1.1.4.0 on device sw1: "
           "Bad variable type (\"z\")\n"}},
         ""},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(c.payload);
        EXPECT_EQ(outcome.log, c.log);
        // rfind with position 0 can only match at the start, so this is a starts-with test. For
        // example, an empty prefix matches at 0 for any text, so the cases with "" accept any
        // print.
        EXPECT_EQ(outcome.printed.rfind(c.printed, 0), 0u) << outcome.printed;
    }
}

}  // namespace
}  // namespace fleetd
