// The heartbeat message: the device's identity and the wall-clock time it was built.
#include <gtest/gtest.h>

#include <chrono>

#include "collectors/collectors.h"
#include "fake_sources.h"

namespace fleetd {
namespace {

// Whole seconds since the Unix epoch from the system clock, on the same scale as the message's
// "timestamp".
int64_t wall_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Two clock readings bracket the collection, so the timestamp must fall within [before, after]
// however slowly the test runs.
TEST(Heartbeat, IdentityThenTheWallClockSecondsInOrder) {
    // The model passed here never appears in the message.
    AgentFacts facts("ORSO-RX5", "02:52:58:35:00:01", "tenant-dev");
    Json message = Json::object();
    const int64_t before = wall_seconds();
    ASSERT_TRUE(collect_heartbeat(message));
    const int64_t after = wall_seconds();
    ASSERT_TRUE(message["timestamp"].is_number_integer());
    const int64_t timestamp = message["timestamp"].get<int64_t>();
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, after);
    // Comparing the whole dump pins the member order and proves no other member is present.
    EXPECT_EQ(message.dump(),
              R"({"mac_address":"02:52:58:35:00:01","tenant_id":"tenant-dev","timestamp":)" +
                  std::to_string(timestamp) + "}");
}

}  // namespace
}  // namespace fleetd
