/*
 * Tests the reading of UCI settings at each level. The value readers and the decoder are checked
 * against tables of JSON inputs, and section selection against hand-built maps. The full sync runs
 * against a fake bridge that serves one canned reply, checking the request sent, the stored fields
 * and the generation Gen, which grows by one per applied update.
 */
#include "uci_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "ubus_bridge/testing/fake_bridge.h"
#include "store/init.h"

namespace vantra::main {
namespace {

using specs::Json;

struct StringCase {
    Json value;
    std::string text;
    bool ok;
};

// Each row pairs a JSON value with its expected text and readability; unreadable values must also
// yield an empty text.
TEST(ReadString, Table) {
    const StringCase cases[] = {
        {"https://x", "https://x", true},
        {"", "", true},
        {25, "25", true},
        {-7, "-7", true},
        {18446744073709551615ull, "18446744073709551615", true},
        {1.5, "1.5", true},
        {25.0, "25", true},
        {1e21, "1000000000000000000000", true},
        {0.000001, "0.000001", true},
        {nullptr, "", false},
        {true, "", false},
        {false, "", false},
        {Json::array({"a"}), "", false},
        {Json::object({{"a", "b"}}), "", false},
    };
    for (const auto& c : cases) {
        auto [text, ok] = readString(c.value);
        EXPECT_EQ(ok, c.ok) << c.value.dump();
        EXPECT_EQ(text, c.text) << c.value.dump();
    }
}

struct BoolCase {
    Json value;
    bool result;
    bool ok;
};

// Rows cover every accepted spelling with mixed case and surrounding whitespace, whitespace-only
// text that reads as false, and near misses such as "2" and "y" that are unreadable and yield
// false.
TEST(ReadBool, Table) {
    const BoolCase cases[] = {
        {true, true, true},
        {false, false, true},
        {1, true, true},
        {0, false, true},
        {-3, true, true},
        {0.0, false, true},
        {0.5, true, true},
        {"1", true, true},
        {"on", true, true},
        {"yes", true, true},
        {"true", true, true},
        {" YES ", true, true},
        {"\tTrue\n", true, true},
        {"", false, true},
        {"0", false, true},
        {"no", false, true},
        {"OFF", false, true},
        {"false", false, true},
        {"  ", false, true},
        {"maybe", false, false},
        {"2", false, false},
        {"y", false, false},
        {nullptr, false, false},
        {Json::array(), false, false},
        {Json::object(), false, false},
    };
    for (const auto& c : cases) {
        auto [value, ok] = readBool(c.value);
        EXPECT_EQ(ok, c.ok) << c.value.dump();
        EXPECT_EQ(value, c.result) << c.value.dump();
    }
}

// The upper-case key, the null section and the number option exercise key matching, emptying and
// raw values in one reply.
TEST(DecodeUciGet, ReadsValuesAsGoDoes) {
    auto decoded = decodeUciGet(
        R"({"VALUES":{"globals":{".name":"globals","sio_url":"u","n":5},"empty":null}})");
    ASSERT_TRUE(decoded) << decoded.error().message();
    uciGetResponse& got = *decoded;
    ASSERT_EQ(got.Values.size(), 2u);
    EXPECT_EQ(got.Values["globals"]["sio_url"], "u");
    EXPECT_EQ(got.Values["globals"]["n"], 5);
    EXPECT_TRUE(got.Values["empty"].empty());

    // A null reply and an empty object both decode to no sections without error.
    for (const char* empty : {"null", "{}"}) {
        auto none = decodeUciGet(empty);
        ASSERT_TRUE(none) << empty;
        EXPECT_TRUE(none->Values.empty()) << empty;
    }

    // The messages follow Go's json decoder wording and name the type expected at the level that
    // failed.
    EXPECT_EQ(decodeUciGet("[1]").error().message(),
              "json: cannot unmarshal array into Go value of type main.uciGetResponse");
    EXPECT_EQ(decodeUciGet(R"({"values":"x"})").error().message(),
              "json: cannot unmarshal string into Go struct field uciGetResponse.values of type "
              "map[string]map[string]interface {}");
    EXPECT_EQ(decodeUciGet(R"({"values":{"s":[1]}})").error().message(),
              "json: cannot unmarshal array into Go struct field uciGetResponse.values of type "
              "map[string]interface {}");
    EXPECT_FALSE(decodeUciGet("{"));
}

// Sections are listed in key order: a_first has no setting, b_globals has one readable setting
// among two unreadable ones, and c_later would only be reached if b_globals offered nothing.
TEST(ExtractRuntimeConfig, FirstSectionWithASettingWins) {
    std::map<std::string, std::map<std::string, Json>> values = {
        {"a_first", {{".name", "a_first"}, {"other", "x"}}},
        {"b_globals", {{"tenant_id", "t1"}, {"tls_skip_verify", "maybe"}, {"mac_address", true}}},
        {"c_later", {{"sio_url", "https://late"}}},
    };
    auto [v, found] = extractRuntimeConfig(values);
    ASSERT_TRUE(found);
    EXPECT_EQ(v.TenantID, "t1");
    EXPECT_FALSE(v.TLSSkipVerify);  // "maybe" is not readable
    EXPECT_FALSE(v.MacID);          // neither is true as a text
    EXPECT_FALSE(v.SioURL);

    // A section with only UCI's own members counts as nothing found.
    auto [none, nothing] = extractRuntimeConfig({{"s", {{".type", "globals"}}}});
    EXPECT_FALSE(nothing);
    // A readable truth value alone chooses the section.
    auto [onlyTls, tlsFound] = extractRuntimeConfig({{"s", {{"tls_skip_verify", "1"}}}});
    EXPECT_TRUE(tlsFound);
    EXPECT_EQ(onlyTls.TLSSkipVerify, true);
}

// syncRuntimeFromUCI against a bridge on a real socket that answers with UCI's reply.
class Sync : public testing::Test {
  protected:
    // Each test gets fresh store handles from InitAll and a client aimed at this fixture's bridge
    // socket.
    void SetUp() override {
        auto handlesMade = store::InitAll();
        ASSERT_TRUE(handlesMade) << handlesMade.error().message();
        h = *handlesMade;
        bus = std::make_shared<ubus_bridge::BridgeClient>(ubus_bridge::NewClient(bridge.path()));
    }

    // One sync against UCI holding these options in "globals".
    orso::Error syncWith(const Json& options) {
        // UCI's own members are present as in a real reply, so the reader has to pass over them.
        Json section = {{".anonymous", false}, {".type", "globals"}, {".name", "globals"}};
        section.update(options);
        // The reply envelope carries id 1 and a null error, with the options under the section
        // "globals".
        Json answer = {
            {"id", 1}, {"result", {{"values", {{"globals", section}}}}}, {"error", nullptr}};
        bridge.serve(ubus_bridge::testing::reply(answer.dump() + "\n"));
        return syncRuntimeFromUCI(runtime::Background(), bus, h.Runtime);
    }
    store::RuntimeConfig stored() { return h.Runtime.Snapshot(); }

    ubus_bridge::testing::FakeBridge bridge;
    store::Handles h;
    std::shared_ptr<const ubus_bridge::Caller> bus;
};

// A complete set of settings, with tls_skip_verify as the text "0", so the flag reads false.
const Json globals = {{"sio_url", "https://203.0.113.1:8443/io"},
                      {"mac_address", "02:52:58:35:00:01"},
                      {"tenant_id", "t1"},
                      {"tls_skip_verify", "0"}};

TEST_F(Sync, AsksUciForTheConfiguration) {
    ASSERT_FALSE(syncWith(globals));
    // The request is one line of JSON naming the object uci, the method get and the configuration
    // vantrad.
    EXPECT_EQ(bridge.request(),
              R"({"id":1,"object":"uci","method":"get","params":{"config":"vantrad"}})"
              "\n");
    auto cfg = stored();
    EXPECT_EQ(cfg.SioURL, "https://203.0.113.1:8443/io");
    EXPECT_EQ(cfg.MacID, "02:52:58:35:00:01");
    EXPECT_EQ(cfg.TenantID, "t1");
    EXPECT_FALSE(cfg.TLSSkipVerify);
    EXPECT_EQ(cfg.Gen, 1u);
}

TEST_F(Sync, EqualValuesWriteNothing) {
    ASSERT_FALSE(syncWith(globals));
    ASSERT_FALSE(syncWith(globals));
    // The second sync finds no difference and writes nothing, so Gen stays 1.
    EXPECT_EQ(stored().Gen, 1u);
}

TEST_F(Sync, OneChangedValueIsOneUpdate) {
    ASSERT_FALSE(syncWith(globals));
    Json changed = globals;
    changed["tenant_id"] = "t2";
    ASSERT_FALSE(syncWith(changed));
    auto cfg = stored();
    // Changing tenant_id alone gives exactly one more update, and the untouched fields keep their
    // values.
    EXPECT_EQ(cfg.Gen, 2u);
    EXPECT_EQ(cfg.TenantID, "t2");
    EXPECT_EQ(cfg.MacID, "02:52:58:35:00:01");
}

TEST_F(Sync, TruthValuesAsTheAgentWritesThem) {
    Json yes = globals;
    yes["tls_skip_verify"] = " YES ";
    ASSERT_FALSE(syncWith(yes));
    EXPECT_TRUE(stored().TLSSkipVerify);
    // Not readable: the section still counts through its texts, the flag keeps its value.
    Json maybe = globals;
    maybe["tls_skip_verify"] = "maybe";
    maybe["tenant_id"] = "t3";
    ASSERT_FALSE(syncWith(maybe));
    EXPECT_TRUE(stored().TLSSkipVerify);
    EXPECT_EQ(stored().TenantID, "t3");
}

// Dropping mac_address from UCI does not clear the stored MacID; the changed tenant_id shows that
// the second sync did update.
TEST_F(Sync, RemovedOptionKeepsItsField) {
    ASSERT_FALSE(syncWith(globals));
    Json noMac = globals;
    noMac.erase("mac_address");
    noMac["tenant_id"] = "t4";
    ASSERT_FALSE(syncWith(noMac));
    EXPECT_EQ(stored().MacID, "02:52:58:35:00:01");
    EXPECT_EQ(stored().TenantID, "t4");
}

// Only UCI's own members remain, so extraction finds nothing and the store is never written (Gen
// 0).
TEST_F(Sync, SectionWithoutSettings) {
    EXPECT_EQ(syncWith(Json::object()).message(), "ubus uci get vantrad: missing runtime fields");
    EXPECT_EQ(stored().Gen, 0u);
}

// applyRuntime returns no error, so the "invalid sio_url" message comes from the store update,
// which leaves SioURL and Gen unchanged.
TEST_F(Sync, InvalidUrlIsRejectedAndTheOldOneStays) {
    ASSERT_FALSE(syncWith(globals));
    Json bad = globals;
    bad["sio_url"] = "https://x\x01y";
    EXPECT_EQ(syncWith(bad).message(), "invalid sio_url");
    EXPECT_EQ(stored().SioURL, "https://203.0.113.1:8443/io");
    EXPECT_EQ(stored().Gen, 1u);
}

TEST_F(Sync, BridgeFailuresAreWrapped) {
    // A numeric error in the bridge reply comes back wrapped in the sync's prefix.
    bridge.serve(ubus_bridge::testing::reply("{\"id\":1,\"result\":null,\"error\":4}\n"));
    EXPECT_EQ(syncRuntimeFromUCI(runtime::Background(), bus, h.Runtime).message(),
              "ubus uci get vantrad: ubus error: 4");
    // A client for a socket path that does not exist fails at dialing, again under the same
    // prefix.
    bus = std::make_shared<ubus_bridge::BridgeClient>(ubus_bridge::NewClient("/nonexistent/bridge.sock"));
    EXPECT_EQ(syncRuntimeFromUCI(runtime::Background(), bus, h.Runtime).message(),
              "ubus uci get vantrad: dial ubus socket: dial unix /nonexistent/bridge.sock: "
              "connect: no such file or directory");
}

TEST_F(Sync, NoClient) {
    EXPECT_EQ(syncRuntimeFromUCI(runtime::Background(), nullptr, h.Runtime).message(),
              "ubus client unavailable");
}

// With a silent bridge and a 300 ms caller deadline, the sync must end well before its own five
// seconds.
TEST_F(Sync, EndsWithTheCallersContext) {
    bridge.serve(ubus_bridge::testing::silence);
    auto [ctx, cancel] =
        runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(300));
    auto start = runtime::Clock::now();
    EXPECT_EQ(syncRuntimeFromUCI(ctx, bus, h.Runtime).message(),
              "ubus uci get vantrad: read response: i/o timeout");
    // Two seconds leaves room for scheduling while still showing that the caller's deadline, not
    // the five-second one, ended the call.
    EXPECT_LT(runtime::Clock::now() - start, std::chrono::seconds(2));
    cancel();
}

// With no caller deadline, the five-second limit inside the sync is what ends the call.
TEST_F(Sync, SilentBridgeEndsTheSyncAfterFiveSeconds) {
    bridge.serve(ubus_bridge::testing::silence);
    auto start = runtime::Clock::now();
    EXPECT_EQ(syncRuntimeFromUCI(runtime::Background(), bus, h.Runtime).message(),
              "ubus uci get vantrad: read response: i/o timeout");
    auto took = runtime::Clock::now() - start;
    // Between five and seven seconds: no earlier than the limit, with two seconds of slack.
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(7));
}

}  // namespace
}  // namespace vantra::main
