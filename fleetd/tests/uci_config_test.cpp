// The UCI snapshot collector: whole configurations through "uci" "get", all or nothing.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "collectors/collectors.h"
#include "fake_sources.h"

namespace fleetd {
namespace {

// The "values" of rpcd's replies (members ".anonymous", ".type", ".name", ".index", then the
// options in file order; values are strings or lists of strings).
constexpr const char* kNetwork =
    R"({"loopback":{".anonymous":false,".type":"interface",".name":"loopback",".index":0,"device":"lo",)"
    R"("proto":"static","ipaddr":"127.0.0.1","netmask":"255.0.0.0"},)"
    R"("globals":{".anonymous":false,".type":"globals",".name":"globals",".index":1,"ula_prefix":"fd12:3456:789a::/48"},)"
    R"("cfg030f15":{".anonymous":true,".type":"device",".name":"cfg030f15",".index":2,"name":"br-lan",)"
    R"("type":"bridge","ports":["lan1","lan2"]},)"
    R"("lan":{".anonymous":false,".type":"interface",".name":"lan",".index":3,"device":"br-lan",)"
    R"("proto":"static","ipaddr":"192.168.1.1","netmask":"255.255.255.0"},)"
    R"("wan":{".anonymous":false,".type":"interface",".name":"wan",".index":4,"device":"wan","proto":"dhcp"}})";
// The default snapshot test expects message.dump() to reproduce kNetwork and kFirewall byte for
// byte, with "loopback" before "globals" and "network" before "firewall". The Json type must
// therefore keep members in insertion order.
constexpr const char* kFirewall =
    R"({"cfg01e63d":{".anonymous":true,".type":"defaults",".name":"cfg01e63d",".index":0,"syn_flood":"1",)"
    R"("input":"REJECT","output":"ACCEPT","forward":"REJECT"},)"
    R"("cfg02dc81":{".anonymous":true,".type":"zone",".name":"cfg02dc81",".index":1,"name":"lan",)"
    R"("network":["lan"],"input":"ACCEPT","output":"ACCEPT","forward":"ACCEPT"}})";

std::string args_of(const std::string& name) {
    // Built through a Json dump so that any name is escaped as one JSON string. The scripted
    // replies and the expected calls both use it, so they agree on the exact text.
    return Json{{"config", name}}.dump();
}

class UciConfigTest : public testing::Test {
  protected:
    // Each test starts with an empty log because the capture is shared across tests.
    void SetUp() override { LogCapture::instance().clear(); }

    // The bus helper's reply text for a configuration that exists.
    void configuration(const std::string& name, const std::string& values) {
        // Reply code 0 with the values wrapped in an object and a trailing newline, as the bus
        // helper prints them.
        fake_.bus("uci", "get", {0, "{\"values\":" + values + "}\n"}, args_of(name));
    }

    std::vector<BusCall> gets_of(const std::vector<std::string>& names) {
        std::vector<BusCall> calls;
        for (const std::string& name : names) calls.push_back({"uci", "get", args_of(name)});
        return calls;
    }

    std::vector<LogLine> log() { return LogCapture::instance().lines_from(ORSOLOG_INFO); }

    FakeSources fake_;
    // Starts as an empty object, and the collector adds one member per configuration under its
    // name.
    Json message = Json::object();
};

// "system" is scripted but never requested, which the expected call list proves. The default list
// is network then firewall, in that order. All levels are compared here, so the single success
// line is at DEBUG.
TEST_F(UciConfigTest, DefaultSnapshotHoldsExactlyNetworkAndFirewall) {
    configuration("network", kNetwork);
    configuration("firewall", kFirewall);
    configuration("system", R"({"cfg01e48a":{".anonymous":true,".type":"system"}})");
    ASSERT_TRUE(collect_uci_config(message, kDefaultConfigurations, fake_.sources()));
    EXPECT_EQ(message.dump(), std::string(R"({"network":)") + kNetwork + R"(,"firewall":)" + kFirewall + "}");
    EXPECT_EQ(fake_.bus_calls(), (std::vector<BusCall>{{"uci", "get", R"({"config":"network"})"},
                                                   {"uci", "get", R"({"config":"firewall"})"}}));
    EXPECT_EQ(LogCapture::instance().lines(),
              (std::vector<LogLine>{{ORSOLOG_DEBUG, "Successfully collected UCI configurations."}}));
}

// Names beyond the tenth are dropped without an error, and no call is made for conf11 or conf12.
TEST_F(UciConfigTest, AtMostTheFirstTenNames) {
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) {
        names.push_back("conf" + std::to_string(i));
        configuration(names.back(), "{}");
    }
    ASSERT_TRUE(collect_uci_config(message, names, fake_.sources()));
    EXPECT_EQ(message.dump(), R"({"conf1":{},"conf2":{},"conf3":{},"conf4":{},"conf5":{},"conf6":{},"conf7":{},)"
                              R"("conf8":{},"conf9":{},"conf10":{}})");
    EXPECT_EQ(fake_.bus_calls(), gets_of({names.begin(), names.begin() + 10}));
}

// The empty name stops the list, so firewall is never requested even though it is scripted. An
// empty list succeeds and leaves the object empty.
TEST_F(UciConfigTest, AnEmptyNameEndsTheList) {
    configuration("network", kNetwork);
    configuration("firewall", kFirewall);
    ASSERT_TRUE(collect_uci_config(message, {"network", "", "firewall"}, fake_.sources()));
    EXPECT_EQ(message.dump(), std::string(R"({"network":)") + kNetwork + "}");
    EXPECT_EQ(fake_.bus_calls(), gets_of({"network"}));

    Json none = Json::object();
    ASSERT_TRUE(collect_uci_config(none, {}, fake_.sources()));
    EXPECT_EQ(none.dump(), "{}");
}

// The quotes in the name are escaped inside one "config" string, so they cannot become a second
// "config" member of the request. The same text becomes the key in the snapshot.
TEST_F(UciConfigTest, NameIsOneJsonString) {
    const std::string name = R"(x","config":"network)";
    configuration(name, "{}");
    ASSERT_TRUE(collect_uci_config(message, {name}, fake_.sources()));
    EXPECT_EQ(fake_.bus_calls(), (std::vector<BusCall>{{"uci", "get", R"({"config":"x\",\"config\":\"network"})"}}));
    EXPECT_EQ(message.dump(), R"({"x\",\"config\":\"network":{}})");
}

// Collection stops at the failing name, so firewall is never requested. network, already fetched,
// is not left in message, and the caller gets nothing or the complete snapshot.
TEST_F(UciConfigTest, ConfigurationThatDoesNotExistFailsTheWholeSnapshot) {
    configuration("network", kNetwork);
    configuration("firewall", kFirewall);
    fake_.bus("uci", "get", {4, ""}, args_of("nosuch"));  // rpcd: "Not found", no data
    EXPECT_FALSE(collect_uci_config(message, {"network", "nosuch", "firewall"}, fake_.sources()));
    EXPECT_EQ(
        log(),
        (std::vector<LogLine>{{ORSOLOG_ERROR, "Failed to execute UBus command for config 'nosuch', error code: 4"}}));
    EXPECT_EQ(message, Json::object());
    EXPECT_EQ(fake_.bus_calls(), gets_of({"network", "nosuch"}));
}

// An empty reply with code 0 still counts as a failed command. Truncated text and an array are
// parse failures, and a missing "values" and a non-object "values" get the same error. Each case
// leaves the output untouched.
TEST_F(UciConfigTest, RepliesThatAreNotASnapshotFail) {
    struct {
        BusReply reply;
        std::string error;
    } cases[] = {
        {{0, ""}, "Failed to execute UBus command for config 'network', error code: 0"},
        {{0, "{\"values\":"}, "Failed to parse JSON response for config 'network'."},
        {{0, "[]"}, "Failed to parse JSON response for config 'network'."},
        {{0, R"({"value":"static"})"}, "Failed to find 'values' in the response for config 'network'."},
        {{0, R"({"values":["lan"]})"}, "Failed to find 'values' in the response for config 'network'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.text);
        LogCapture::instance().clear();
        // Re-scripted per case with the same arguments, so each iteration sees only its own reply.
        fake_.bus("uci", "get", c.reply, args_of("network"));
        Json out = Json::object();
        EXPECT_FALSE(collect_uci_config(out, {"network"}, fake_.sources()));
        EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, c.error}}));
        EXPECT_EQ(out, Json::object());
    }
}

}  // namespace
}  // namespace fleetd
