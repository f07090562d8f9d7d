// The four UCI operations against the simulated daemon's uci service: what they send, what ends
// up in the committed file, what they return and log.
#include <gtest/gtest.h>

#include <functional>

#include "ucilink_fixture.h"

namespace {

// The four library entry points a step can call; remove stands for ubus_uci_delete because delete
// is a C++ keyword and cannot name an enumerator.
enum class Op { set, add, remove, commit };

struct Step {
    Op op;
    // Passed straight through to the library, so nullptr here exercises the mandatory-parameter
    // checks, as the MissingArguments case does.
    const char* config;
    const char* json;  // unused by commit
    // The return value expected from this one call; each step is checked on its own, with its
    // index in the failure message.
    int status;
};

// One table row: its steps run in order against a single fresh daemon, and the calls, file and
// errors describe the combined effect of all of them.
struct UciCase {
    const char* name;
    // Steps share the daemon's pending changes, so a commit step writes out what the set, add or
    // delete steps before it changed.
    std::vector<Step> steps;
    std::vector<std::string> calls;   // "method args status"
    std::string file;                 // the configuration file afterwards
    std::vector<std::string> errors;  // ERROR lines in order
};

// Maps a step onto its library call and returns that call's status; json is never read for a
// commit.
int run(const Step& step) {
    switch (step.op) {
        case Op::set:
            return ubus_uci_set(step.config, step.json);
        case Op::add:
            return ubus_uci_add(step.config, step.json);
        case Op::remove:
            return ubus_uci_delete(step.config, step.json);
        case Op::commit:
            return ubus_uci_commit(step.config);
    }
    // Reached only if op holds a value outside the four enumerators; no table status is -1, so
    // such a step would fail its comparison.
    return -1;
}

// Together with kGuest and a final "\n" this reproduces the fixture's kInitialConfig exactly, so
// kLan + kGuest + "\n" is the file of a case that changed nothing.
const std::string kLan =
    "\nconfig interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n";
// Kept without the trailing blank line so a committed new section can follow it, as in kGuest +
// "\nconfig rule\n\n".
const std::string kGuest = "\nconfig interface 'guest'\n\toption proto 'dhcp'\n";
// A successful commit of "test" is recorded as two uci calls: the commit itself, then
// reload_config with empty arguments. AFailingCommitDoesNotReload shows that only the commit
// appears when it fails.
const std::string kCommitCalls[] = {R"(commit {"config":"test"} 0)", "reload_config {} 0"};

// Takes calls by value and appends kCommitCalls, for rows whose last step is a successful commit
// of "test".
std::vector<std::string> with_commit(std::vector<std::string> calls) {
    calls.insert(calls.end(), std::begin(kCommitCalls), std::end(kCommitCalls));
    return calls;
}

// The rows show that set sends only keys without a leading dot, keeping JSON types (1500 stays a
// number, true a bool, arrays become list lines). Nothing reaches the file without a commit. A
// failing later step leaves earlier changes pending, so a following commit still writes them.
// Status 2 goes with argument and parse errors, 4 with daemon "Not found" failures, and 9 with
// serialisation failures. An empty "options" array sends nothing, while a non-array "options"
// deletes the whole section. Generated names such as cfg0392bd are whatever the simulated daemon
// returns for that add.
const UciCase kCases[] = {
    {"SetSendsOnlyTheOptionsWithTheirTypes",
     {{Op::set, "test",
       R"({".name":"lan",".type":"interface","proto":"dhcp","mtu":1500,"auto":true,"dns":["1.1.1.1","8.8.8.8"]})",
       0},
      {Op::commit, "test", nullptr, 0}},
     with_commit({R"(set {"config":"test","section":"lan","values":{"proto":"dhcp","mtu":1500,)"
                  R"("auto":true,"dns":["1.1.1.1","8.8.8.8"]}} 0)"}),
     "\nconfig interface 'lan'\n\toption proto 'dhcp'\n\toption ipaddr '192.168.1.1'\n\toption mtu "
     "'1500'\n\toption auto '1'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n" +
         kGuest + "\n",
     {}},
    {"ChangesStayPendingUntilCommit",
     {{Op::set, "test", R"({".name":"lan","proto":"dhcp"})", 0}},
     {R"(set {"config":"test","section":"lan","values":{"proto":"dhcp"}} 0)"},
     kLan + kGuest + "\n",
     {}},
    {"SetWhoseNameIsANumberSendsNothing",
     {{Op::set, "test", R"({".name":5,"proto":"dhcp"})", 2}},
     {},
     kLan + kGuest + "\n",
     {"ubus_uci_set: '.name' is a mandatory field and must be a string."}},
    {"SetOfAMissingSectionFails",
     {{Op::set, "test", R"({".name":"wan","proto":"dhcp"})", 4}},
     {R"(set {"config":"test","section":"wan","values":{"proto":"dhcp"}} 4)"},
     kLan + kGuest + "\n",
     {"ubus_call: Failed to invoke method 'set' on object 'uci': Not found",
      "ubus_uci_set: ubus 'set' call failed: Not found"}},
    {"AddWithoutNameKeepsTheGeneratedName",
     {{Op::add, "test", R"({".type":"rule","target":"ACCEPT"})", 0},
      {Op::commit, "test", nullptr, 0}},
     with_commit({R"(add {"config":"test","type":"rule"} 0)",
                  R"(set {"config":"test","section":"cfg0392bd","values":{"target":"ACCEPT"}} 0)"}),
     kLan + kGuest + "\nconfig rule\n\toption target 'ACCEPT'\n\n",
     {}},
    {"AddWithNameRenamesBeforeTheSet",
     {{Op::add, "test", R"({".type":"interface",".name":"wan","proto":"dhcp"})", 0},
      {Op::commit, "test", nullptr, 0}},
     with_commit({R"(add {"config":"test","type":"interface"} 0)",
                  R"(rename {"config":"test","section":"cfg036d96","name":"wan"} 0)",
                  R"(set {"config":"test","section":"wan","values":{"proto":"dhcp"}} 0)"}),
     kLan + kGuest + "\nconfig interface 'wan'\n\toption proto 'dhcp'\n\n",
     {}},
    {"AddWhoseNameIsNotAStringLeavesAnEmptySection",
     {{Op::add, "test", R"({".type":"rule",".name":7,"target":"x"})", 2},
      {Op::commit, "test", nullptr, 0}},
     with_commit({R"(add {"config":"test","type":"rule"} 0)"}),
     kLan + kGuest + "\nconfig rule\n\n",
     {"ubus_uci_set: '.name' is a mandatory field and must be a string.",
      "ubus_uci_add: ubus_uci_set failed: Invalid argument"}},
    {"AddWithoutTypeSendsNothing",
     {{Op::add, "test", R"({".name":"wan","proto":"dhcp"})", 2}},
     {},
     kLan + kGuest + "\n",
     {"ubus_uci_add: '.type' is a mandatory field and must be a string."}},
    {"AddToAMissingConfigStopsAtTheAdd",
     {{Op::add, "nothing", R"({".type":"rule",".name":"r"})", 4}},
     {R"(add {"config":"nothing","type":"rule"} 4)"},
     kLan + kGuest + "\n",
     {"ubus_call: Failed to invoke method 'add' on object 'uci': Not found",
      "ubus_uci_add: ubus 'add' call failed: Not found"}},
    {"DeleteTakesNameBeforeDotName",
     {{Op::remove, "test", R"({"name":"guest",".name":"lan"})", 0},
      {Op::commit, "test", nullptr, 0}},
     with_commit({R"(delete {"config":"test","section":"guest"} 0)"}),
     kLan + "\n",
     {}},
    {"DeleteFallsBackToDotNameWhenNameIsNoString",
     {{Op::remove, "test", R"({"name":5,".name":"guest"})", 0}, {Op::commit, "test", nullptr, 0}},
     with_commit({R"(delete {"config":"test","section":"guest"} 0)"}),
     kLan + "\n",
     {}},
    {"DeleteOptionsOneByOneSkippingNonStrings",
     {{Op::remove, "test", R"({".name":"lan","options":["ipaddr",7,"proto"]})", 0},
      {Op::commit, "test", nullptr, 0}},
     with_commit({R"(delete {"config":"test","section":"lan","option":"ipaddr"} 0)",
                  R"(delete {"config":"test","section":"lan","option":"proto"} 0)"}),
     "\nconfig interface 'lan'\n" + kGuest + "\n",
     {"ubus_uci_delete: Option value is not a string."}},
    {"DeleteWithNoOptionsDeletesNothing",
     {{Op::remove, "test", R"({"name":"lan","options":[]})", 0}},
     {},
     kLan + kGuest + "\n",
     {}},
    {"DeleteWithOptionsAsTextDeletesTheSection",
     {{Op::remove, "test", R"({"name":"lan","options":"proto"})", 0},
      {Op::commit, "test", nullptr, 0}},
     with_commit({R"(delete {"config":"test","section":"lan"} 0)"}),
     kGuest + "\n",
     {}},
    {"DeleteStopsAtTheFirstFailingOption",
     {{Op::remove, "test", R"({"name":"lan","options":["ipaddr","nosuch","proto"]})", 4},
      {Op::commit, "test", nullptr, 0}},
     with_commit({R"(delete {"config":"test","section":"lan","option":"ipaddr"} 0)",
                  R"(delete {"config":"test","section":"lan","option":"nosuch"} 4)"}),
     "\nconfig interface 'lan'\n\toption proto 'static'\n" + kGuest + "\n",
     {"ubus_call: Failed to invoke method 'delete' on object 'uci': Not found",
      "ubus_uci_delete: ubus 'delete' call failed: Not found"}},
    {"DeleteOfAMissingSectionFails",
     {{Op::remove, "test", R"({"name":"wan"})", 4}},
     {R"(delete {"config":"test","section":"wan"} 4)"},
     kLan + kGuest + "\n",
     {"ubus_call: Failed to invoke method 'delete' on object 'uci': Not found",
      "ubus_uci_delete: ubus 'delete' call failed: Not found"}},
    {"DeleteWithoutAName",
     {{Op::remove, "test", R"({"options":["proto"]})", 2}},
     {},
     kLan + kGuest + "\n",
     {"ubus_uci_delete: 'name' or '.name' is a mandatory field and must be a string."}},
    {"AFailingCommitDoesNotReload",
     {{Op::commit, "nothing", nullptr, 4}},
     {R"(commit {"config":"nothing"} 4)"},
     kLan + kGuest + "\n",
     {"ubus_call: Failed to invoke method 'commit' on object 'uci': Not found",
      "ubus_uci_commit: ubus 'commit' call failed: Not found"}},
    {"MissingArguments",
     {{Op::set, nullptr, "{}", 2},
      {Op::set, "test", nullptr, 2},
      {Op::add, "test", nullptr, 2},
      {Op::remove, nullptr, "{}", 2},
      {Op::commit, nullptr, nullptr, 2}},
     {},
     kLan + kGuest + "\n",
     {"ubus_uci_set: 'config' and 'values_json' are mandatory parameters.",
      "ubus_uci_set: 'config' and 'values_json' are mandatory parameters.",
      "ubus_uci_add: 'config' and 'values_json' are mandatory parameters.",
      "ubus_uci_delete: 'config' and 'values_json' are mandatory parameters.",
      "ubus_uci_commit: 'config' is a mandatory parameter."}},
    {"DescriptionsThatAreNoJsonObject",
     {{Op::set, "test", "[1]", 2}, {Op::add, "test", "nope", 2}, {Op::remove, "test", "{", 2}},
     {},
     kLan + kGuest + "\n",
     {"ubus_uci_set: Failed to parse 'values_json'.",
      "ubus_uci_add: Failed to parse 'values_json'.",
      "ubus_uci_delete: Failed to parse 'values_json'."}},
    // A configuration name that is not UTF-8 cannot go into a JSON request.
    {"RequestsThatCannotBeSerialised",
     {{Op::set, "te\xffst", R"({".name":"lan","proto":"dhcp"})", 9},
      {Op::add, "te\xffst", R"({".type":"rule"})", 9},
      {Op::remove, "te\xffst", R"({"name":"lan","options":["proto"]})", 9},
      {Op::remove, "te\xffst", R"({"name":"lan"})", 9},
      {Op::commit, "te\xffst", nullptr, 9}},
     {},
     kLan + kGuest + "\n",
     {"ubus_uci_set: Failed to serialize signature JSON.",
      "ubus_uci_add: Failed to serialize signature JSON.",
      "ubus_uci_delete: Failed to serialize signature JSON.",
      "ubus_uci_delete: Failed to serialize signature JSON.",
      "ubus_uci_commit: Failed to serialize signature JSON."}},
};

// googletest finds this overload by argument-dependent lookup and prints only the case name,
// instead of a byte dump of the struct, when a parameter is reported.
void PrintTo(const UciCase& c, std::ostream* os) {
    *os << c.name;
}

// Every test of this suite gets the fixture's setup: the initial "test" file, a started daemon
// reached through UBUS_SOCKET, and an emptied log capture.
class UciOperations : public UciLinkTest, public testing::WithParamInterface<UciCase> {};

TEST_P(UciOperations, SendTheRightCallsAndLeaveTheRightFile) {
    const UciCase& c = GetParam();
    // EXPECT rather than ASSERT, so a step with the wrong status does not stop the rest; their
    // calls and errors still appear in the comparisons below.
    for (size_t i = 0; i < c.steps.size(); ++i)
        EXPECT_EQ(run(c.steps[i]), c.steps[i].status) << "step " << i;
    // The whole ordered list is compared, so an extra call, a missing call or a call in
    // argument-error rows that should have sent nothing all fail here.
    EXPECT_EQ(uci_calls(), c.calls);
    // Always the "test" file, even in rows whose steps name another config, which checks that
    // those steps left it untouched.
    EXPECT_EQ(daemon_.read_config("test"), c.file);
    // Only ERROR-level messages, in order; the DEBUG lines are checked separately by the UciLogs
    // suite.
    EXPECT_EQ(LogCapture::instance().errors(), c.errors);
}

// The lambda makes each row's name the test name, so names must be unique and consist only of
// letters, digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Table, UciOperations, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<UciCase>& param) {
                             return param.param.name;
                         });

// One library call together with every line it logs, at all levels.
struct LogCase {
    const char* name;
    // A std::function, so each row can call a different entry point with its own arguments.
    std::function<int()> operation;
    int status;
    std::vector<std::string> lines;  // "LEVEL message"
};

// The complete expected log, DEBUG included, so any change to the library's wording or order of
// messages fails here. NamedAdd shows the chain add, then rename to the given name, then set with
// the original JSON. AnonymousAdd shows the generated name appended as ".name" before the set, and
// MissingConfig shows a null config logged as '(null)'.
const LogCase kLogCases[] = {
    {"NamedAdd",
     [] { return ubus_uci_add("test", R"({".type":"interface",".name":"wan","proto":"dhcp"})"); },
     0,
     {
         R"(DEBUG ubus_uci_add: Starting with config='test', values_json='{".type":"interface",".name":"wan","proto":"dhcp"}')",
         "DEBUG ubus_uci_add: Parsed values_json successfully.",
         "DEBUG ubus_uci_add: Extracted .type: 'interface'",
         "DEBUG ubus_uci_add: Extracted .name: 'wan'",
         R"(DEBUG ubus_uci_add: Generated signature_str for 'add' call: '{"config":"test","type":"interface"}')",
         "DEBUG ubus_uci_add: ubus 'add' call succeeded. Response: '{\n\t\"section\": "
         "\"cfg036d96\"\n}'",
         "DEBUG ubus_uci_add: Obtained section name: 'cfg036d96'",
         R"(DEBUG ubus_uci_add: Generated signature_str for 'rename' call: '{"config":"test","section":"cfg036d96","name":"wan"}')",
         "DEBUG ubus_uci_add: ubus 'rename' call succeeded.",
         "DEBUG ubus_uci_add: Updated section name to: 'wan'",
         "DEBUG ubus_uci_add: '.name' already exists in values; no need to add.",
         R"(DEBUG ubus_uci_add: Serialized values_json_for_set: '{".type":"interface",".name":"wan","proto":"dhcp"}')",
         R"(DEBUG ubus_uci_set: Starting with config='test', values_json='{".type":"interface",".name":"wan","proto":"dhcp"}')",
         "DEBUG ubus_uci_set: Parsed values_json successfully.",
         "DEBUG ubus_uci_set: Extracted section name: 'wan'",
         R"(DEBUG ubus_uci_set: Generated signature_str: '{"config":"test","section":"wan","values":{"proto":"dhcp"}}')",
         "DEBUG ubus_uci_set: ubus 'set' call succeeded.",
         "DEBUG ubus_uci_add: ubus_uci_set call succeeded.",
     }},
    {"AnonymousAdd",
     [] { return ubus_uci_add("test", R"({".type":"rule","target":"ACCEPT"})"); },
     0,
     {
         R"(DEBUG ubus_uci_add: Starting with config='test', values_json='{".type":"rule","target":"ACCEPT"}')",
         "DEBUG ubus_uci_add: Parsed values_json successfully.",
         "DEBUG ubus_uci_add: Extracted .type: 'rule'",
         "DEBUG ubus_uci_add: No .name provided; will use section name from 'add' call.",
         R"(DEBUG ubus_uci_add: Generated signature_str for 'add' call: '{"config":"test","type":"rule"}')",
         "DEBUG ubus_uci_add: ubus 'add' call succeeded. Response: '{\n\t\"section\": "
         "\"cfg0392bd\"\n}'",
         "DEBUG ubus_uci_add: Obtained section name: 'cfg0392bd'",
         "DEBUG ubus_uci_add: Added '.name' to values: 'cfg0392bd'",
         R"(DEBUG ubus_uci_add: Serialized values_json_for_set: '{".type":"rule","target":"ACCEPT",".name":"cfg0392bd"}')",
         R"(DEBUG ubus_uci_set: Starting with config='test', values_json='{".type":"rule","target":"ACCEPT",".name":"cfg0392bd"}')",
         "DEBUG ubus_uci_set: Parsed values_json successfully.",
         "DEBUG ubus_uci_set: Extracted section name: 'cfg0392bd'",
         R"(DEBUG ubus_uci_set: Generated signature_str: '{"config":"test","section":"cfg0392bd","values":{"target":"ACCEPT"}}')",
         "DEBUG ubus_uci_set: ubus 'set' call succeeded.",
         "DEBUG ubus_uci_add: ubus_uci_set call succeeded.",
     }},
    {"Commit",
     [] { return ubus_uci_commit("test"); },
     0,
     {
         "DEBUG ubus_uci_commit: Starting commit for config 'test' via UBus.",
         R"(DEBUG ubus_uci_commit: Generated signature_str: '{"config":"test"}')",
         "DEBUG ubus_uci_commit: ubus 'commit' call succeeded.",
         "DEBUG ubus_uci_commit: ubus 'reload_config' call succeeded.",
     }},
    {"DeleteOptions",
     [] { return ubus_uci_delete("test", R"({"name":"lan","options":["ipaddr"]})"); },
     0,
     {
         R"(DEBUG ubus_uci_delete: Starting with config='test', values_json='{"name":"lan","options":["ipaddr"]}')",
         "DEBUG ubus_uci_delete: Parsed values_json successfully.",
         "DEBUG ubus_uci_delete: Extracted section name: 'lan'",
         "DEBUG ubus_uci_delete: Deleting option 'ipaddr' in section 'lan'",
         R"(DEBUG ubus_uci_delete: Generated signature_str: '{"config":"test","section":"lan","option":"ipaddr"}')",
         "DEBUG ubus_uci_delete: ubus 'delete' call succeeded.",
     }},
    {"DeleteSection",
     [] { return ubus_uci_delete("test", R"({".name":"guest"})"); },
     0,
     {
         R"(DEBUG ubus_uci_delete: Starting with config='test', values_json='{".name":"guest"}')",
         "DEBUG ubus_uci_delete: Parsed values_json successfully.",
         "DEBUG ubus_uci_delete: Extracted section name: 'guest'",
         "DEBUG ubus_uci_delete: Deleting entire section 'guest'",
         R"(DEBUG ubus_uci_delete: Generated signature_str: '{"config":"test","section":"guest"}')",
         "DEBUG ubus_uci_delete: ubus 'delete' call succeeded.",
     }},
    {"MissingConfig",
     [] { return ubus_uci_set(nullptr, "{}"); },
     2,
     {
         "DEBUG ubus_uci_set: Starting with config='(null)', values_json='{}'",
         "ERROR ubus_uci_set: 'config' and 'values_json' are mandatory parameters.",
     }},
};

// Same printing rule as for UciCase: the row name alone.
void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.name;
}

class UciLogs : public UciLinkTest, public testing::WithParamInterface<LogCase> {};

TEST_P(UciLogs, EveryStepIsLoggedFromTheLibrarysSource) {
    // Runs the operation once; the capture was cleared in SetUp, so every line that follows comes
    // from this call.
    EXPECT_EQ(GetParam().operation(), GetParam().status);
    std::vector<std::string> lines;
    for (const LogLine& line : LogCapture::instance().lines()) {
        // Rebuilds the "LEVEL message" form used in the table from the level's string and the
        // formatted message.
        lines.push_back(std::string(log_level_string(line.level)) + " " + line.message);
        // Each line must carry the library's own source file as its origin, so a message that
        // records another file, such as a helper or a header, fails even when its text is right.
        EXPECT_TRUE(line.file.ends_with("ucilink/src/ucilink.cpp")) << line.file;
    }
    EXPECT_EQ(lines, GetParam().lines);
}

// Named by row, like the UciOperations instantiation.
INSTANTIATE_TEST_SUITE_P(Table, UciLogs, testing::ValuesIn(kLogCases),
                         [](const testing::TestParamInfo<LogCase>& param) {
                             return param.param.name;
                         });

}  // namespace
