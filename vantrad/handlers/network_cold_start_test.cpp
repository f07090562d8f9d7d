/*
 * Tests of onColdStart through the fixture's wired transport. They cover a cold start over a
 * seeded section, the legacy list layout, and messages refused at decoding, at validation and at
 * the kernel's name limit. Each checks the stored section, the single acknowledgement and the log
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "handlers_test_fixture.h"

namespace vantra::handlers::testing {
namespace {

using orso::testing::LogCapture;

class ColdStartTest : public NetworkHandlersTest {};

TEST_F(ColdStartTest, ReplacesTheNetworkWhateverTheGenerationAndAcksOnce) {
    // The seed at generation 12 lies above the message's 7, showing that a cold start can also
    // move the generation back.
    seed(12);
    const std::string network =
        R"({"interfaces":{"wg1":{"if_name":"","private_key":")" + std::string(kOtherPrivateKey) +
        R"(","addresses":["10.8.0.1/24"],"peers":{"site-a":{"public_key":")" + kPublicKeyA +
        R"(","preshared_key":")" + kPresharedKey +
        R"(",)"
        R"("allowed_ips":["10.8.0.2/32"],"persistent_keepalive":25000000000,)"
        R"("description":"site-a"}}}},"hosts":{"nas":{"ipaddress":"192.168.1.5"}}})";
    // UpdatedAt must fall between this moment and the check after delivery.
    const orso::Time before = orso::Time::now();
    LogCapture logs;
    deliver("network:cold-start", R"({"spec":"v1","msg_id":"m1","config_id":"c1","gen":7,)"
                                  R"("desired":)" +
                                      network + "}");

    const store::DesiredState d = desired();
    EXPECT_EQ(d.Gen, 7u) << "a cold start does not look at the generation it replaces";
    EXPECT_GE(d.UpdatedAt, before);
    EXPECT_LE(d.UpdatedAt, orso::Time::now());
    specs::NetworkSpec want = decodeNetwork(network);
    // The message gives an empty if_name, and the stored interface takes its map key wg1 as its
    // name.
    want.Interfaces["wg1"].Name = "wg1";  // stored with the device name of its key
    EXPECT_EQ(d.Networks, want);
    EXPECT_EQ(emitted(), (Emitted{{"network:cold-start:ack", ackPayload("m1", true)}}));
    ASSERT_FALSE(logs.messages().empty());
    // The received line is the whole masked message: both keys show as the mask while the public
    // key stays readable.
    const std::string received =
        std::string(
            "network:cold-start received: {Spec:v1 MsgID:m1 ConfigID:c1 Generation:7 "
            "Desired:{Interfaces:map[wg1:{Name: SourceInterface: ListenPort:<nil> "
            "PrivateKey:<redacted> Addresses:[10.8.0.1/24] ReplacePeers:false "
            "Peers:map[site-a:{PublicKey:") +
        kPublicKeyA +
        " PreSharedKey:<redacted> Endpoint: AllowedIPs:[10.8.0.2/32] PersistentKeepAlive:25s "
        "Description:site-a}] Metric:0}] TrafficPolicies:map[] Hosts:map[nas:{Description: "
        "IPAddress:192.168.1.5 MacAddress:}] HostGroups:map[]}}";
    EXPECT_EQ(logs.messages()[0], received);
}

TEST_F(ColdStartTest, LegacyLayoutIsStoredInTheCurrentOne) {
    deliver("network:cold-start",
            R"({"msg_id":"m1","gen":2,"desired":{"interfaces":[{"if_name":"wg0",)"
            R"("private_key":")" +
                std::string(kOtherPrivateKey) + R"(","peers":[{"public_key":")" + kPublicKeyA +
                R"(","description":"site-a"}]}]}})");
    // The list layout is expected back in the keyed maps of the current layout.
    specs::NetworkSpec want;
    specs::InterfaceSpec& wg0 = want.Interfaces["wg0"];
    wg0.Name = "wg0";
    wg0.PrivateKey = kOtherPrivateKey;
    wg0.Peers["site-a"].PublicKey = kPublicKeyA;
    wg0.Peers["site-a"].Description = "site-a";
    EXPECT_EQ(desired().Networks, want);
    EXPECT_EQ(desired().Gen, 2u);
    EXPECT_EQ(emitted(), (Emitted{{"network:cold-start:ack", ackPayload("m1", true)}}));
}

TEST_F(ColdStartTest, RefusedMessagesLeaveTheSectionAndAckTheirFailure) {
    struct Case {
        const char* name;
        std::string data;
        std::string ackMsgID;
        std::string error;
        std::string log;
    };
    // An interfaces list makes both layouts fail at "gen", whatever order the keys come in.
    const std::string badGen = R"({"msg_id":"m2","gen":"seven","desired":{"interfaces":[]}})";
    // The decoder's error text, quoted as it is in both the acknowledgement and the log line.
    const std::string decodeErr =
        "json: cannot unmarshal string into Go struct field LegacyVantraNetworkSpec.gen of type "
        "int";
    // An 18-byte name passes decoding but is refused when the section is updated.
    const std::string longName = R"(invalid if_name "wg-eighteen-chars0": longer than 15 bytes)";
    const Case cases[] = {
        {"undecodable: no msg_id in the ack", badGen, "", decodeErr,
         "network:cold-start decode failed: " + decodeErr},
        {"invalid network",
         R"({"msg_id":"m3","gen":13,"desired":{"interfaces":{"wg0":{"if_name":"wg0"}}}})", "m3",
         "private_key required", "network:cold-start update failed: private_key required"},
        {"network the kernel cannot take",
         R"({"msg_id":"m4","gen":13,"desired":{"interfaces":{"wg0":{"if_name":)"
         R"("wg-eighteen-chars0","private_key":")" +
             std::string(kPrivateKey) + R"("}}}})",
         "m4", longName, "network:cold-start update failed: " + longName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh section seeded at generation 12, which the refused message must
        // leave equal to before.
        reset();
        seed(12);
        const store::DesiredState before = desired();
        LogCapture logs;
        deliver("network:cold-start", c.data);
        EXPECT_EQ(desired(), before);
        EXPECT_EQ(emitted(),
                  (Emitted{{"network:cold-start:ack", ackPayload(c.ackMsgID, false, c.error)}}));
        const auto lines = logs.messages();
        // The expected line only has to appear somewhere, since a received line can come before an
        // update failure.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end()) << c.log;
    }
}

}  // namespace
}  // namespace vantra::handlers::testing
