/*
 * Tests the network:destroy handler through the shared fixture: a seeded network is sent a destroy
 * message, then the stored desired state, the emitted acks and the first captured log line are
 * checked.
 */
#include <gtest/gtest.h>

#include "handlers_test_fixture.h"

namespace vantra::handlers::testing {
namespace {

using orso::testing::LogCapture;

class DestroyTest : public NetworkHandlersTest {};

TEST_F(DestroyTest, EmptiesTheNetworkAtTheMessagesGeneration) {
    seed(3, R"({"interfaces":{"wg0":{"if_name":"wg0","private_key":")" + std::string(kPrivateKey) +
                R"("}},)"
                R"("traffic_policies":{"web":{"name":"web"}},"host_groups":{"g":["nas"]}})");
    LogCapture logs;
    deliver("network:destroy", R"({"msg_id":"d1","config_id":"c1","gen":9,"desired":{}})");

    EXPECT_EQ(desired().Networks, specs::NetworkSpec{});
    // An emptied network still serializes its interfaces member, as an empty object, while
    // policies and host groups vanish.
    EXPECT_EQ(specs::Json(desired().Networks).dump(), R"({"interfaces":{}})");
    EXPECT_EQ(desired().Gen, 9u);
    EXPECT_FALSE(desired().UpdatedAt.is_zero());
    EXPECT_EQ(emitted(), (Emitted{{"network:destroyed", ackPayload("d1", true)}}));
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_EQ(logs.messages()[0], "network:destroy received: msg_id=d1 config_id=c1 gen=9");
}

TEST_F(DestroyTest, UndecodableMessageIsAckedWithoutMsgID) {
    seed(3);
    const store::DesiredState before = desired();
    // An interfaces list makes both layouts fail at "gen", whatever order the keys come in.
    const std::string data = R"({"msg_id":"d2","gen":2147483648,"desired":{"interfaces":[]}})";
    const std::string decodeErr =
        "json: cannot unmarshal number 2147483648 into Go struct field "
        "LegacyVantraNetworkSpec.gen of type int";
    LogCapture logs;
    deliver("network:destroy", data);
    EXPECT_EQ(desired(), before);
    // The ack carries an empty msg_id because decoding failed before the message's fields could be
    // used, and the state stays exactly as seeded.
    EXPECT_EQ(emitted(), (Emitted{{"network:destroyed", ackPayload("", false, decodeErr)}}));
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_EQ(logs.messages()[0], "network:destroy decode failed: " + decodeErr);
}

}  // namespace
}  // namespace vantra::handlers::testing
