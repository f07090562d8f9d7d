// Publishing without a session: dropped at once, said so, never queued.
#include <gtest/gtest.h>

#include "agent.h"
#include "mqtt.h"

namespace fleetd {
namespace {

// Both publishes return 4 while disconnected, and each logs a line to standard error; a null topic
// is printed as "(null)". These tests read standard error, so they depend on no LogCapture having
// been created earlier in the process, since its constructor silences standard error.
TEST(MqttPublish, WhileDisconnectedIsDroppedWithNoConnection) {
    agent().mqtt_connected = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mqtt_publish("data/t/m/heartbeat", "{}", 0), 4);
    EXPECT_EQ(mqtt_publish(nullptr, "{}", 0), 4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MQTT client not connected; dropping publish for topic=data/t/m/heartbeat\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("MQTT client not connected; dropping publish for topic=(null)\n"), std::string::npos) << err;
    EXPECT_FALSE(mqtt_is_connected());
}

// An empty MAC address stops client creation before anything else is logged: -1, and standard
// error holds exactly that one line.
TEST(MqttClient, IsNotCreatedWithoutAMacAddress) {
    agent().mac_address.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(mqtt_create_client(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MAC address not set\n");
}

}  // namespace
}  // namespace fleetd
