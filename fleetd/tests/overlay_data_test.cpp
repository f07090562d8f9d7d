// The overlay data collector: "/overlay/vantra-data.json" without its "_state".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "collectors/collectors.h"
#include "fake_sources.h"

namespace fleetd {
namespace {

// Each test starts with an empty capture, and log() keeps INFO and above.
class OverlayDataTest : public testing::Test {
  protected:
    void SetUp() override { LogCapture::instance().clear(); }

    void put(const std::string& text) { fake_.file("/overlay/vantra-data.json", text); }

    std::vector<LogLine> log() { return LogCapture::instance().lines_from(ORSOLOG_INFO); }

    FakeSources fake_;
    // The host path the fake maps the router path to, which is the same string the collector
    // writes into its messages; it is declared after fake_, so fake_ already exists when it is
    // initialised.
    std::string path_ = fake_.sources().path("/overlay/vantra-data.json");
    Json message = Json::object();
};

// Only "_state" is removed; every other member, nested ones included, is copied in the file's
// order.
TEST_F(OverlayDataTest, EveryMemberButTheWritersState) {
    put(R"({"_state":{"gen":42,"written":"2026-01-05T10:00:00Z"},)"
        R"("peers":[{"name":"hub","endpoint":"198.51.100.6:51820","allowed_ips":["10.99.0.2/32"],"up":true}],)"
        R"("interface":"wg0","listen_port":51820,"health":{"wg_healthy":true,"rx":4412}})"
        "\n");
    ASSERT_TRUE(collect_vantra_data(message, fake_.sources()));
    EXPECT_EQ(message.dump(),
              R"({"peers":[{"name":"hub","endpoint":"198.51.100.6:51820","allowed_ips":["10.99.0.2/32"],"up":true}],)"
              R"("interface":"wg0","listen_port":51820,"health":{"wg_healthy":true,"rx":4412}})");
    EXPECT_TRUE(log().empty());
}

// Removing "_state" can leave an empty object, yet the result is still true.
TEST_F(OverlayDataTest, OnlyStateGivesAnEmptyMessageWorthPublishing) {
    put(R"({"_state":{"gen":1}})");
    ASSERT_TRUE(collect_vantra_data(message, fake_.sources()));
    EXPECT_EQ(message.dump(), "{}");
}

// A missing file gives two lines: an ERROR from the file reader, then the collector's WARN naming
// the full path.
TEST_F(OverlayDataTest, MissingFileIsAWarning) {
    EXPECT_FALSE(collect_vantra_data(message, fake_.sources()));
    EXPECT_EQ(log(), (std::vector<LogLine>{{ORSOLOG_ERROR, "Error opening file"},
                                           {ORSOLOG_WARN, "collect_vantra_data: Unable to read " + path_}}));
    EXPECT_EQ(message, Json::object());
}

// An array, truncated JSON, an empty file and a bare string all fail the same way, so anything but
// a JSON object is rejected. The capture is cleared on each pass so every text is checked against
// its own single line.
TEST_F(OverlayDataTest, FileThatIsNotAJsonObjectFails) {
    for (const char* text : {R"([{"peers":[]}])", R"({"peers":[)", "", "\"peers\""}) {
        SCOPED_TRACE(text);
        LogCapture::instance().clear();
        put(text);
        EXPECT_FALSE(collect_vantra_data(message, fake_.sources()));
        EXPECT_EQ(log(),
                  (std::vector<LogLine>{{ORSOLOG_ERROR, "collect_vantra_data: Failed to parse JSON from " + path_}}));
        EXPECT_EQ(message, Json::object());
    }
}

}  // namespace
}  // namespace fleetd
