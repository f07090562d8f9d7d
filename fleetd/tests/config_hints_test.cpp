// The hints answer: routing table ids and modem devices from fixture trees, and what a payload
// asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "commands/config_hints.h"
#include "fake_sources.h"
#include "log_capture.h"

namespace fleetd {
namespace {

// Every test gets a fresh fixture, so fake_ starts with an empty root and no files. SetUp clears
// the log capture, which is one instance shared by all tests, so earlier tests' lines never reach
// an expectation.
class HintsTest : public testing::Test {
  protected:
    void SetUp() override { LogCapture::instance().clear(); }

    // lines_from(ORSOLOG_INFO) includes the ERROR and WARN lines the tests expect but leaves out
    // debug output, so debug messages never break an expectation.
    std::vector<LogLine> log() { return LogCapture::instance().lines_from(ORSOLOG_INFO); }

    // Empty files standing in for device nodes: only the names count.
    void devices(std::initializer_list<const char*> names) const {
        // A name with a slash, such as "tts/0", lands in /dev/tts/ because file() creates the
        // parent directories. This is also the only way the tests below get a /dev/tts/ directory.
        for (const char* name : names) fake_.file(std::string("/dev/") + name, "");
    }

    // The argument is taken by value and the sorted copy is returned. The tests sort because only
    // the order of the directories is fixed (/dev/ entries before /dev/tts/ entries), not the
    // order of names within one listing.
    static std::vector<std::string> sorted(std::vector<std::string> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    FakeSources fake_;
};

// Each case is one whole rt_tables file and the ids expected from it. Leading spaces or tabs are
// allowed, a number alone is kept, and a line starting with '#', a name before the number or a
// number joined to other characters gives no id.
TEST_F(HintsTest, RoutingTableIdsPerLine) {
    struct Case {
        const char* line;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"  200 vpn\n", {"200"}},
        {"\t\t201\tlte\n", {"201"}},
        {"252\n", {"252"}},           // a number alone is a word of its own
        {"0253 main", {"253"}},        // decimal text of the number; the last line may lack its end
        {"# 100 comment\n", {}},
        {"  #101 comment\n", {}},
        {"main 254\n", {}},
        {"12x name\n", {}},            // the number does not end the word
        {"12,13 name\n", {}},
        {"\n", {}},
        {"   \n", {}},
    };
    // Each case overwrites the same file, so only the current case's text is ever read.
    for (const Case& c : cases) {
        fake_.file("/etc/iproute2/rt_tables", c.line);
        EXPECT_EQ(routing_table_ids(fake_.sources()), c.ids) << c.line;
    }
    // Skipped and malformed lines are dropped without any log line at INFO or above.
    EXPECT_TRUE(log().empty());
}

// Ids come back in file order, not sorted (128, 255, 254, ...). "0" counts like any other number,
// and the '#' header lines in between are skipped.
TEST_F(HintsTest, RoutingTableIdsInFileOrder) {
    fake_.file("/etc/iproute2/rt_tables",
               "#\n# reserved values\n#\n128\tprelocal\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n"
               "#\n# local\n#\n  200 vpn\n");
    EXPECT_EQ(routing_table_ids(fake_.sources()),
              (std::vector<std::string>{"128", "255", "254", "253", "0", "200"}));
}

// No rt_tables file was written, so the open fails. The result is nullopt rather than an empty
// list, and exactly one ERROR line names the path.
TEST_F(HintsTest, UnreadableRoutingTablesAreLoggedAndGiveNone) {
    EXPECT_EQ(routing_table_ids(fake_.sources()), std::nullopt);
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "Could not open /etc/iproute2/rt_tables"}}));
}

TEST_F(HintsTest, ModemDevicesOfDevAndDevTts) {
    devices({"ttyUSB2", "cdc-wdm0", "ttyACM0", "ttyS0", "tty1", "tty", "ttyusb0", "console", "null", "42",
             ".7", "tts/0", "tts/1", "tts/ttyS1x", "tts/a1"});
    // The empty /dev/net directory, like /dev/tts itself, is not counted among the eight, so
    // subdirectories are not reported as devices.
    std::filesystem::create_directories(fake_.sources().path("/dev/net"));
    // Each directory in its listing order, /dev/ first.
    std::vector<std::string> found = modem_devices(fake_.sources());
    // ASSERT stops the test here, so the iterator arithmetic below never runs past a shorter
    // result.
    ASSERT_EQ(found.size(), 8u);
    EXPECT_EQ(sorted({found.begin(), found.begin() + 5}),
              (std::vector<std::string>{"/dev/42", "/dev/cdc-wdm0", "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB2"}));
    EXPECT_EQ(sorted({found.begin() + 5, found.end()}),
              (std::vector<std::string>{"/dev/tts/0", "/dev/tts/1", "/dev/tts/ttyS1x"}));
    EXPECT_TRUE(log().empty());
}

// No tts/ entry is created, so /dev/tts/ is missing. Its failure is logged with a trailing slash,
// but the /dev/ result is still returned rather than an empty list.
TEST_F(HintsTest, AMissingDirectoryIsLoggedAndTheOtherStillCounts) {
    devices({"ttyUSB2", "tty1"});
    EXPECT_EQ(modem_devices(fake_.sources()), std::vector<std::string>{"/dev/ttyUSB2"});
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "Could not open directory /dev/tts/"}}));
}

// The hint list mixes a known name, an unknown name, the number 7 and a repeat. The answer keeps
// the order asked and repeats "getModems", and the hint "getip4Table" answers under the key
// "getip4Tables".
TEST_F(HintsTest, AnswerHoldsTheKnownHintsInTheOrderAsked) {
    devices({"ttyUSB2", "tts/0"});
    fake_.file("/etc/iproute2/rt_tables", "  200 vpn\n");
    std::optional<HintAnswer> answer = answer_hints(
        R"({"hint": ["getModems", "getRoutes", 7, "getip4Table", "getModems"]})", fake_.sources());
    ASSERT_TRUE(answer);
    std::optional<std::string> text = hint_answer_text(*answer);
    ASSERT_TRUE(text);
    // A hint asked twice answers twice.
    EXPECT_EQ(*text, R"({"getModems":["/dev/ttyUSB2","/dev/tts/0"],"getip4Tables":["200"],)"
                     R"("getModems":["/dev/ttyUSB2","/dev/tts/0"]})");
    // Only the unknown name warns; the non-text 7 is skipped without any log line.
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_WARN, "No handler for hint getRoutes"}}));
}

// With rt_tables unreadable, the table hint adds no member at all rather than an empty array. The
// logs follow the hint order: the ERROR first, then the WARN.
TEST_F(HintsTest, UnreadableRoutingTablesAddNoMember) {
    devices({"tts/0"});
    std::optional<HintAnswer> answer =
        answer_hints(R"({"hint": ["getip4Table", "getModems", "unknown"]})", fake_.sources());
    ASSERT_TRUE(answer);
    EXPECT_EQ(hint_answer_text(*answer), R"({"getModems":["/dev/tts/0"]})");
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "Could not open /etc/iproute2/rt_tables"},
                                           {ORSOLOG_WARN, "No handler for hint unknown"}}));
}

// An empty hint array still gives an answer, and its text is "{}".
TEST_F(HintsTest, NothingRecognisedAnswersEmpty) {
    std::optional<HintAnswer> answer = answer_hints(R"({"hint": []})", fake_.sources());
    ASSERT_TRUE(answer);
    EXPECT_EQ(hint_answer_text(*answer), "{}");
}

// Each payload here yields nullopt and exactly one ERROR line. A top-level array counts as a parse
// failure, and a missing "hint" key is reported the same way as a non-array value.
TEST_F(HintsTest, PayloadsThatAskNothingReadableGetNoAnswer) {
    const std::pair<Payload, const char*> cases[] = {
        {std::nullopt, "config_hints: payload is NULL"},
        {"not json", "Failed to parse payload JSON"},
        {R"(["getModems"])", "Failed to parse payload JSON"},
        {R"({"hint": "getModems"})", "'hint' is not an array"},
        {R"({"hints": ["getModems"]})", "'hint' is not an array"},
    };
    for (const auto& [payload, error] : cases) {
        // The capture is cleared per case because SetUp clears it only once per test.
        LogCapture::instance().clear();
        EXPECT_EQ(answer_hints(payload, fake_.sources()), std::nullopt) << error;
        EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, error}})) << error;
    }
}

}  // namespace
}  // namespace fleetd
