/*
 * Tests orso::format and orso::errorf against expected text in the manner of Go's fmt package: the
 * %v, %+v, %s, %d, %x, %t and %q verbs, widths and flags, quoting, durations, floats, containers,
 * JSON values, misuse markers, and %w error wrapping. Each formatting test builds a list of Case
 * pairs, and expect_cases compares them one by one. The structs near the top are the argument
 * types that these cases need.
 */
#include "orso/format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ORSO_FIELDS lists the members that %v and %+v print. The Composites cases show them printed in
// this order, and with these names under %+v.
struct Ack {
    std::string MsgID;
    bool Success = false;
    std::string Error;
    ORSO_FIELDS(MsgID, Success, Error)
};

// Carries a duration and a vector, so the nested %v and %+v output shows KeepAlive as "25s" and
// AllowedIPs in brackets.
struct Peer {
    std::string Name;
    std::chrono::nanoseconds KeepAlive{};
    std::vector<std::string> AllowedIPs;
    ORSO_FIELDS(Name, KeepAlive, AllowedIPs)
};

// Nests a map of Peer and an optional field, so one case checks recursion through both; the
// nullopt Port prints as <nil>.
struct Iface {
    std::string Name;
    std::map<std::string, Peer> Peers;
    std::optional<int> Port;
    ORSO_FIELDS(Name, Peers, Port)
};

// Has a String() member. The Verbs cases show %v printing its result and %q quoting it.
struct Addr {
    std::string String() const { return "10.0.0.1"; }
};

struct Case {
    std::string got;
    std::string want;
};

// Reports the index of each failing pair, so the failing entry in a long brace list can be found.
void expect_cases(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
    }
}

// The int64 minimum and uint64 maximum print in full. %x of a negative number prints a minus sign
// and the magnitude ("-ff"). A char prints as a character, but uint8_t prints as a number. A null
// const char* prints "<nil>".
TEST(Format, Verbs) {
    expect_cases({
        {orso::format("plain"), "plain"},
        {orso::format("%s/%s", "socketio", std::string("sio:h:1")), "socketio/sio:h:1"},
        {orso::format("%d %d %d", 0, -42, std::numeric_limits<int64_t>::min()),
         "0 -42 -9223372036854775808"},
        {orso::format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {orso::format("%x %x", 255, -255), "ff -ff"},
        {orso::format("mark=%#x", 0x1cb), "mark=0x1cb"},
        {orso::format("%t %t %v", true, false, true), "true false true"},
        {orso::format("%v %v", 7u, std::string_view("text")), "7 text"},
        {orso::format("100%%"), "100%"},
        {orso::format("%v", Addr{}), "10.0.0.1"},
        {orso::format("%q", Addr{}), "\"10.0.0.1\""},
        {orso::format("%v", 'c'), "c"},
        {orso::format("%v", static_cast<uint8_t>(200)), "200"},
        {orso::format("%v", static_cast<const char*>(nullptr)), "<nil>"},
    });
}

// Zero padding goes after the sign: -42 at width 5 gives "-0042". The "0x" of %#08x counts toward
// the width: "0x" plus "00beef" makes 8 characters. A width shorter than the text never truncates
// it.
TEST(Format, WidthAndFlags) {
    expect_cases({
        {orso::format("%-5s|", "INFO"), "INFO |"},
        {orso::format("%5s|", "INFO"), " INFO|"},
        {orso::format("%5d|%-4d|", 42, 7), "   42|7   |"},
        {orso::format("%02x", 5), "05"},
        {orso::format("%08x", 0xbeef), "0000beef"},
        {orso::format("%#08x", 0xbeef), "0x00beef"},
        {orso::format("%05d", -42), "-0042"},
        {orso::format("%2s", "long"), "long"},
    });
}

TEST(Format, GoQuoting) {
    expect_cases({
        {orso::format("%q", ""), R"("")"},
        {orso::format("%q", "say \"hi\""), R"("say \"hi\"")"},
        {orso::format("%q", "a\\b"), R"("a\\b")"},
        {orso::format("%q", "l1\nl2\tx\r"), R"("l1\nl2\tx\r")"},
        {orso::format("%q", std::string("a\0b", 3)), R"("a\x00b")"},
        {orso::format("%q", "\a\b\f\v\x1b\x7f"), R"("\a\b\f\v\x1b\x7f")"},
        {orso::format("%q", "bad\xff\xfe"), R"("bad\xff\xfe")"},
        {orso::format("%q", "\xe2\x82"), R"("\xe2\x82")"},          // truncated sequence
        {orso::format("%q", "\xc0\xaf"), R"("\xc0\xaf")"},          // overlong
        {orso::format("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},  // surrogate
        {orso::format("%q", "caf\u00e9 \u65e5\u672c \U0001F600"),
         "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
        {orso::format("%q", "nb\u00a0sp"), R"("nb\u00a0sp")"},
        {orso::format("%q", "\u200b"), R"("\u200b")"},
        {orso::format("%q", "\U000E0001"), R"("\U000e0001")"},
        {orso::format("%q", "\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
    });
}

// Below a second, the unit is ns, µs or ms. From a second up, hours, minutes and seconds are
// written with zero units kept ("2m0s"), and trailing zeros of the fraction are trimmed. For
// example, 3661001ms is 1h + 1m + 1.001s. A duration<double> of 0.3 s prints as 300ms.
TEST(Format, Durations) {
    expect_cases({
        {orso::format("%v", 150ms), "150ms"},
        {orso::format("%v", 1500ms), "1.5s"},
        {orso::format("%v", std::chrono::minutes(2)), "2m0s"},
        {orso::format("%v", std::chrono::hours(1)), "1h0m0s"},
        {orso::format("%v", 0s), "0s"},
        {orso::format("%v", 1ns), "1ns"},
        {orso::format("%v", 1500ns), "1.5\u00b5s"},
        {orso::format("%v", 3661001ms), "1h1m1.001s"},
        {orso::format("%v", -1500ms), "-1.5s"},
        {orso::format("%s", 25s), "25s"},
        {orso::format("%v", std::chrono::duration<double>(0.3)), "300ms"},
    });
}

// Exponent form starts at 1e+06 and at 1e-05, with at least two exponent digits, and otherwise the
// shortest digits are kept (1.234567e+06). 0.1f prints as 0.1, not as its widened double value.
TEST(Format, Floats) {
    expect_cases({
        {orso::format("%v", 1.0), "1"},
        {orso::format("%v", 1.5), "1.5"},
        {orso::format("%v", 100000.0), "100000"},
        {orso::format("%v", 1000000.0), "1e+06"},
        {orso::format("%v", 1234567.0), "1.234567e+06"},
        {orso::format("%v", 0.0001), "0.0001"},
        {orso::format("%v", 0.00001), "1e-05"},
        {orso::format("%v", -2.25), "-2.25"},
        {orso::format("%v", 0.1f), "0.1"},
        {orso::format("%v", std::numeric_limits<double>::infinity()), "+Inf"},
    });
}

// An unordered_map prints sorted by key, like std::map. %v separates struct fields with spaces, so
// an empty Error leaves "{m-17 true }". %+v adds field names at every nesting level.
TEST(Format, Composites) {
    std::unordered_map<std::string, int> unordered{{"b", 2}, {"a", 1}, {"c", 3}};
    Peer peer{"p1", 25s, {"10.0.0.2/32", "10.1.0.0/16"}};
    Iface iface{"wg0", {{"p1", peer}}, std::nullopt};
    expect_cases({
        {orso::format("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
        {orso::format("%v", std::vector<std::string>{}), "[]"},
        {orso::format("%q", std::vector<std::string>{"a b", "c"}), R"(["a b" "c"])"},
        {orso::format("%v", std::map<std::string, int>{{"z", 26}, {"a", 1}}), "map[a:1 z:26]"},
        {orso::format("%v", unordered), "map[a:1 b:2 c:3]"},
        {orso::format("%v %v", std::optional<int>(), std::optional<int>(5)), "<nil> 5"},
        {orso::format("%v", Ack{"m-17", true, ""}), "{m-17 true }"},
        {orso::format("%+v", Ack{"m-17", true, ""}), "{MsgID:m-17 Success:true Error:}"},
        {orso::format("%+v", Ack{"m1", false, "boom"}), "{MsgID:m1 Success:false Error:boom}"},
        {orso::format("%+v", iface),
         "{Name:wg0 Peers:map[p1:{Name:p1 KeepAlive:25s AllowedIPs:[10.0.0.2/32 10.1.0.0/16]}] "
         "Port:<nil>}"},
        {orso::format("%v", iface), "{wg0 map[p1:{p1 25s [10.0.0.2/32 10.1.0.0/16]}] <nil>}"},
        {orso::format("%v", std::vector<bool>{true, false}), "[true false]"},
    });
}

// Insertion order of ordered_json is ignored: keys print sorted, so z comes last. Every number
// prints as a float would, so 1000000 gives 1e+06. Null gives <nil>, and %q quotes both keys and
// values inside the map.
TEST(Format, JsonValuesAsGoPrintsDecodedJson) {
    auto data = nlohmann::ordered_json::parse(
        R"({"z":1,"attempt":3,"big":1000000,"ratio":2.5,"ok":true,"none":null,"name":"a b",)"
        R"("list":[1,"x",[]],"nested":{"b":{},"a":-0.5}})");
    expect_cases({
        {orso::format("%v", data),
         "map[attempt:3 big:1e+06 list:[1 x []] name:a b nested:map[a:-0.5 b:map[]] none:<nil> "
         "ok:true ratio:2.5 z:1]"},
        {orso::format("%v", nlohmann::json()), "<nil>"},
        {orso::format("%v", nlohmann::json::array({"transport close"})), "[transport close]"},
        {orso::format("%q", nlohmann::json{{"k", "v"}}), R"(map["k":"v"])"},
    });
}

// A verb that does not fit its argument gives %!verb(value). A missing argument gives MISSING.
// Surplus arguments are listed after EXTRA. A lone trailing % gives NOVERB. An empty orso::Error
// is <nil> under %v but a mismatch under %s.
TEST(Format, Mistakes) {
    expect_cases({
        {orso::format("%d", "text"), "%!d(text)"},
        {orso::format("%s", 5), "%!s(5)"},
        {orso::format("%t", 1), "%!t(1)"},
        {orso::format("%d %d", 1), "1 %!d(MISSING)"},
        {orso::format("%d", 1, "x", 2), "1%!(EXTRA x, 2)"},
        {orso::format("tail %"), "tail %!(NOVERB)"},
        {orso::format("%s", orso::Error()), "%!s(<nil>)"},
        {orso::format("%v", orso::Error()), "<nil>"},
    });
}

// %w puts the wrapped message into the text and records it as the cause. is() follows the cause
// chain outer→err→base. The %v in the same format only adds text.
TEST(Errorf, WrapsWithW) {
    orso::Error base("boom");
    orso::Error err = orso::errorf("configureWG: %w", base);
    EXPECT_EQ(err.message(), "configureWG: boom");
    EXPECT_TRUE(err.cause().is(base));
    EXPECT_TRUE(err.is(base));

    orso::Error outer = orso::errorf("%w (ubus resolve: %v)", err, orso::Error("no bus"));
    EXPECT_EQ(outer.message(), "configureWG: boom (ubus resolve: no bus)");
    EXPECT_TRUE(outer.is(base));
    EXPECT_EQ(orso::format("%v|%s|%q", outer, base, base),
              "configureWG: boom (ubus resolve: no bus)|boom|\"boom\"");
}

// Without %w, only the text is copied, so neither cause() nor is() finds base.
TEST(Errorf, WithoutWHasNoCause) {
    orso::Error base("boom");
    orso::Error err = orso::errorf("runtime bootstrap: %v", base);
    EXPECT_EQ(err.message(), "runtime bootstrap: boom");
    EXPECT_FALSE(err.cause());
    EXPECT_FALSE(err.is(base));
}

// %w of an empty Error or of plain text yields a %!w marker and leaves no cause.
TEST(Errorf, WOfEmptyErrorOrText) {
    orso::Error err = orso::errorf("x: %w", orso::Error());
    EXPECT_EQ(err.message(), "x: %!w(<nil>)");
    EXPECT_FALSE(err.cause());
    EXPECT_EQ(orso::errorf("x: %w", "text").message(), "x: %!w(text)");
}

}  // namespace
