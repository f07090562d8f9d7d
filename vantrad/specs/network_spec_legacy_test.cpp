/*
 * Checks that text in the legacy layout, decoded through Unmarshal<VantraNetworkSpec>, comes out
 * in the current layout, with clashing entries resolved and the header kept.
 */
#include "network_spec_legacy.h"

#include <gtest/gtest.h>

#include <chrono>

#include "specs/json.h"

namespace vantra::specs {
namespace {

using namespace std::chrono_literals;

// A failed decode fails the test but still returns an empty spec, so later checks fail rather than
// reading an empty Result.
VantraNetworkSpec decode(const std::string& text) {
    auto m = Unmarshal<VantraNetworkSpec>(text);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *std::move(m) : VantraNetworkSpec{};
}

TEST(Legacy, ConvertsEveryValue) {
    const auto m = decode(R"({"spec":"s","msg_id":"m","config_id":"c","gen":4,"desired":{
        "interfaces":[{"if_name":"wg0","source_if":"wan","listen_port":51820,"private_key":"PRIV",
          "addresses":["10.8.0.1/24"],"replace_peers":true,
          "peers":[{"public_key":"K","preshared_key":"PSK","endpoint":"1.2.3.4:51820",
                    "allowed_ips":["10.8.0.2/32"],"persistent_keepalive":25000000000,
                    "description":"site-a"}]}]}})");
    VantraNetworkSpec want{"s", "m", "c", 4, {}};
    // The trailing 0 has no legacy key, so conversion leaves it zero.
    InterfaceSpec wg0{"wg0", "wan", 51820, "PRIV", {"10.8.0.1/24"}, true, {}, 0};
    wg0.Peers["site-a"] = {"K", "PSK", "1.2.3.4:51820", {"10.8.0.2/32"}, 25s, "site-a"};
    want.Desired.Interfaces["wg0"] = wg0;
    EXPECT_EQ(m, want);
}

TEST(Legacy, PeersAreKeyedByDescriptionElsePublicKey) {
    // Two K1 peers without a description clash, one peer is described, and one has neither and is
    // dropped, so two entries remain.
    const auto m = decode(R"({"desired":{"interfaces":[{"if_name":"wg0","peers":[
        {"public_key":"K1","endpoint":"a:1"},
        {"public_key":"K1","endpoint":"b:2"},
        {"public_key":"K2","description":"site-a"},
        {"endpoint":"nobody:3"}
    ]}]}})");
    const auto& peers = m.Desired.Interfaces.at("wg0").Peers;
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers.at("K1").Endpoint, "b:2");  // the later of two peers with one key
    EXPECT_EQ(peers.at("site-a").PublicKey, "K2");
}

TEST(Legacy, InterfacesWithoutNameAreDroppedLaterNamesWin) {
    const auto m = decode(R"({"desired":{"interfaces":[
        {"if_name":"","private_key":"A"},
        {"if_name":"wg0","private_key":"B"},
        {"if_name":"wg0","private_key":"C"}
    ]}})");
    // The nameless interface goes and the second wg0 replaces the first.
    ASSERT_EQ(m.Desired.Interfaces.size(), 1u);
    EXPECT_EQ(m.Desired.Interfaces.at("wg0").PrivateKey, "C");
    // The legacy layout has no traffic policies to carry over.
    EXPECT_TRUE(m.Desired.TrafficPolicies.empty());
}

TEST(Legacy, ConversionKeepsHeaderOfEmptyMessage) {
    LegacyVantraNetworkSpec legacy{"s", "m", "c", 9, {}};
    // An empty interface list still carries the four header fields across.
    EXPECT_EQ(convertLegacyToNew(legacy), (VantraNetworkSpec{"s", "m", "c", 9, {}}));
}

}  // namespace
}  // namespace vantra::specs
