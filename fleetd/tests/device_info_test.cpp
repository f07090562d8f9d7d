// The device information message: board facts read as start-up reads them, uptime, geolocation.
#include <gtest/gtest.h>

#include "collectors/collectors.h"
#include "fake_sources.h"
#include "identity.h"
#include "log_capture.h"

namespace fleetd {
namespace {

// The canned board reply. The collector takes the "version" field from release.version ("2.1.0"),
// and the trailing newline is part of the reply as the bus returns it.
constexpr const char* kBoard =
    R"({"kernel": "5.15.150", "hostname": "rx5", "system": "MediaTek MT7621 ver:1 eco:3", "model": "ORSO-RX5",)"
    R"( "board_name": "orso,rx5", "rootfs_type": "squashfs", "release": {"distribution": "ORSO-OS",)"
    R"( "version": "2.1.0", "revision": "r1207-5d1f0c2"}})"
    "\n";
// The canned system information reply. The only member the tests check is uptime, 12345.
constexpr const char* kInfo = R"({"localtime": 1730000000, "uptime": 12345, "load": [0, 0, 0]})";

// The third field is the transport error code, 0 for none, beside the body and the HTTP status.
HttpResponse answer(long status, std::string body) {
    return HttpResponse{std::move(body), status, 0};
}

// Member order matters: facts is constructed before fake and log, so the agent's model and MAC are
// set before any collect(). They are restored after each test.
class DeviceInfoTest : public testing::Test {
  protected:
    // Both bus replies and the geolocation URL are set per test. Until a test calls fake.http(),
    // the fake returns no body with code 7.
    void SetUp() override {
        fake.bus("system", "board", {0, kBoard});
        fake.bus("system", "info", {0, kInfo});
        agent().geolocation_url = "https://geo.example/json";
    }

    // The message, or a failure when the collector declined.
    Json collect() {
        Json message = Json::object();
        collected = collect_device_info(message, fake.sources());
        return message;
    }

    AgentFacts facts{"ORSO-RX5"};
    FakeSources fake;
    LogCapture& log = fresh_log();
    bool collected = false;
};

// Expected order is model, version, mac, serial_no, uptime, agent_version, then loc. mac and
// serial_no both carry the agent's MAC address, uptime is sent as text, and "48.85,2.35" becomes
// the numbers lat 48.85 and long 2.35.
TEST_F(DeviceInfoTest, ReportsTheSixFieldsThenTheLocationInOrder) {
    fake.http(answer(200, R"({"ip": "203.0.113.9", "loc": "48.85,2.35", "org": "AS0"})"));
    Json message = collect();
    ASSERT_TRUE(collected);
    EXPECT_EQ(
        message.dump(),
        R"({"model":"ORSO-RX5","version":"2.1.0","mac":"02:52:58:35:00:01","serial_no":"02:52:58:35:00:01",)"
        R"("uptime":"12345","agent_version":"1.1.9","loc":{"lat":48.85,"long":2.35}})");
    EXPECT_EQ(message["loc"]["lat"].get<double>(), 48.85);
    // The board is read before system information, and neither bus call passes arguments.
    EXPECT_EQ(fake.bus_calls(), (std::vector<BusCall>{{"system", "board", std::nullopt}, {"system", "info", std::nullopt}}));
    EXPECT_EQ(fake.urls(), std::vector<std::string>{"https://geo.example/json"});
    // A successful collection logs nothing at INFO or above, only debug lines, the first of which
    // is "Collecting device information".
    EXPECT_EQ(log.lines_from(ORSOLOG_INFO), std::vector<LogLine>{});
    std::vector<std::string> debug = log.messages(ORSOLOG_DEBUG);
    EXPECT_EQ(debug.front(), "Collecting device information");
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        "Extracting latitude and longitude from location data"),
              debug.end());
}

// Without a release table the version is "Unknown" while the message is still collected. The later
// cases reuse the fixture and replace only the board reply.
TEST_F(DeviceInfoTest, BoardWithoutReleaseHasAnUnknownVersion) {
    fake.bus("system", "board", {0, R"({"model": "ORSO-RX5", "hostname": "rx5"})"});
    Json message = collect();
    ASSERT_TRUE(collected);
    EXPECT_EQ(message["version"], "Unknown");
    // A release table without a version, and a version that is not a text, are unknown too.
    fake.bus("system", "board", {0, R"({"release": {"distribution": "ORSO-OS"}})"});
    EXPECT_EQ(collect()["version"], "Unknown");
    fake.bus("system", "board", {0, R"({"release": {"version": 2}})"});
    EXPECT_EQ(collect()["version"], "Unknown");
}

// The location text must split at its first comma into two non-empty halves. Otherwise loc is left
// out and the message keeps exactly its six other members.
TEST_F(DeviceInfoTest, LocationNeedsTwoNonEmptyHalves) {
    struct {
        const char* loc;
        const char* expected;  // the "loc" member's dump, or null for none
    } cases[] = {
        {"48.85,2.35", R"({"lat":48.85,"long":2.35})"},
        {"-33.8688,151.2093", R"({"lat":-33.8688,"long":151.2093})"},
        {"48.85", nullptr},
        {",2.35", nullptr},
        {"48.85,", nullptr},
        {"", nullptr},
        // Split at the first comma; the rest is read as far as it is a number.
        {"1.5,2.5,3.5", R"({"lat":1.5,"long":2.5})"},
    };
    // Only the HTTP answer changes per case; the bus replies from SetUp stay.
    for (const auto& c : cases) {
        fake.http(answer(200, Json{{"loc", c.loc}}.dump()));
        Json message = collect();
        ASSERT_TRUE(collected);
        if (c.expected) {
            EXPECT_EQ(message["loc"].dump(), c.expected) << c.loc;
        } else {
            EXPECT_FALSE(message.contains("loc")) << c.loc;
            EXPECT_EQ(message.size(), 6u) << c.loc;
        }
    }
}

// A body without "loc", a non-text "loc", a non-JSON body and an empty body all give no location.
// None of them logs a warning or error.
TEST_F(DeviceInfoTest, AnswerWithoutALocationTextGivesNoLocation) {
    for (const char* body :
         {R"({"ip": "203.0.113.9"})", R"({"loc": [48.85, 2.35]})", "not json", ""}) {
        fake.http(answer(200, body));
        Json message = collect();
        ASSERT_TRUE(collected) << body;
        EXPECT_FALSE(message.contains("loc")) << body;
    }
    EXPECT_EQ(log.lines_from(ORSOLOG_WARN), std::vector<LogLine>{});
}

// A 503 answer with a good body still gives no loc, so the status is checked before the body is
// read.
TEST_F(DeviceInfoTest, FailedGeolocationIsLoggedWithItsStatusAndTheMessageGoesOut) {
    fake.http(answer(503, R"({"loc": "48.85,2.35"})"));
    Json message = collect();
    ASSERT_TRUE(collected);
    EXPECT_FALSE(message.contains("loc"));
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              std::vector<std::string>{"Failed to retrieve geolocation data, HTTP status: 503"});

    log.clear();
    // With no answer at all, the status logged is the 0 carried in the response, not the transport
    // code 28.
    fake.http(HttpResponse{std::nullopt, 0, 28});  // time-out: no answer at all
    message = collect();
    ASSERT_TRUE(collected);
    EXPECT_FALSE(message.contains("loc"));
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              std::vector<std::string>{"Failed to retrieve geolocation data, HTTP status: 0"});
}

// A failed board read stops the collector before anything else. collected is false, the message
// stays empty, system information is never asked for and no geolocation request is made.
TEST_F(DeviceInfoTest, UnreadableBoardPublishesNothing) {
    fake.bus("system", "board", {7, ""});
    Json message = collect();
    EXPECT_FALSE(collected);
    EXPECT_EQ(message, Json::object());
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              (std::vector<std::string>{
                  "Failed to execute ubus command to get board information, error code: 7",
                  "Failed to retrieve board information"}));
    EXPECT_EQ(fake.bus_calls(), (std::vector<BusCall>{{"system", "board", std::nullopt}}));
    EXPECT_TRUE(fake.urls().empty());

    log.clear();
    // A truncated board reply fails as a parse error, followed by the same generic line.
    fake.bus("system", "board", {0, "{\"model\": "});
    collect();
    EXPECT_FALSE(collected);
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              (std::vector<std::string>{"Failed to parse board information JSON",
                                        "Failed to retrieve board information"}));
}

// Uptime is kept as decimal text even beyond 32 bits (5000000000). A text value is taken as is,
// and a trailing "\r\n" on the reply is accepted. A missing or fractional uptime gives "Unknown"
// without an error. A bus or parse failure gives "Unknown" with one ERROR line, and the message is
// still collected.
TEST_F(DeviceInfoTest, UptimeIsTheDecimalTextOrUnknown) {
    struct {
        BusReply info;
        const char* uptime;
        const char* error;  // the ERROR line, or null for none
    } cases[] = {
        {{0, R"({"uptime": 12345})"}, "12345", nullptr},
        {{0, R"({"uptime": 5000000000})"}, "5000000000", nullptr},
        {{0, R"({"uptime": "77"})"}, "77", nullptr},
        {{0, "{\"uptime\": 9}\r\n"}, "9", nullptr},
        {{0, R"({"localtime": 1})"}, "Unknown", nullptr},
        {{0, R"({"uptime": 1.5})"}, "Unknown", nullptr},
        {{4, ""},
         "Unknown",
         "Failed to execute ubus command to get System information, error code: 4"},
        {{0, "uptime: 5"}, "Unknown", "Failed to parse system information JSON"},
    };
    // Set once for all cases, so only the system information reply varies.
    fake.http(answer(200, R"({"loc": "48.85,2.35"})"));
    for (const auto& c : cases) {
        log.clear();
        fake.bus("system", "info", c.info);
        Json message = collect();
        ASSERT_TRUE(collected) << c.info.text;
        EXPECT_EQ(message["uptime"], c.uptime) << c.info.text;
        EXPECT_EQ(log.messages(ORSOLOG_ERROR),
                  c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{})
            << c.info.text;
    }
}

// With no model known, "model" is an empty text and is still the first key of the message.
TEST_F(DeviceInfoTest, UnknownModelIsAnEmptyText) {
    agent().model.reset();
    Json message = collect();
    ASSERT_TRUE(collected);
    EXPECT_EQ(message["model"], "");
    EXPECT_EQ(message.begin().key(), "model");
}

// Start-up's model detection and the device information read the board through this one reader.
TEST(BoardInfo, ReaderLogsEachFailureOnceWithItsCause) {
    // This test has no fixture, so it builds its own fake and log capture.
    FakeSources fake;
    LogCapture& log = fresh_log();
    fake.bus("system", "board",
             {0, "{\"model\": \"ORSO-LX2\", \"release\": {\"distribution\": \"ORSO-OS\"}}\n"});
    std::optional<Json> board = read_board_info(fake.sources());
    ASSERT_TRUE(board);
    EXPECT_EQ(model_from_board(*board), "ORSO-LX2");
    EXPECT_EQ(log.lines_from(ORSOLOG_WARN), std::vector<LogLine>{});

    // Bus code 10 and an empty reply with code 0 both give nullopt. Each failure logs its own
    // cause, followed by the same generic line.
    fake.bus("system", "board", {10, ""});
    EXPECT_EQ(read_board_info(fake.sources()), std::nullopt);
    fake.bus("system", "board", {0, ""});
    EXPECT_EQ(read_board_info(fake.sources()), std::nullopt);
    EXPECT_EQ(log.messages(ORSOLOG_ERROR),
              (std::vector<std::string>{
                  "Failed to execute ubus command to get board information, error code: 10",
                  "Failed to retrieve board information", "Failed to parse board information JSON",
                  "Failed to retrieve board information"}));
}

}  // namespace
}  // namespace fleetd
