// A desired section of its own and a fake controller connection that delivers to the network
// handlers, for the tests of the network handlers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/registry.h"
#include "handlers/network_handlers.h"
#include "orso/testing/log_capture.h"
#include "specs/json.h"
#include "store/init.h"
#include "transport/testing/fake_transport.h"

namespace vantra::handlers::testing {

using transport::Payload;
using Emitted = std::vector<std::pair<std::string, Payload>>;

// Keys that must never show in a log line.
inline constexpr const char* kPrivateKey = "cHJpdmF0ZS13ZzAtc2VjcmV0LWtleS1tYXRlcmlhbCE=";
inline constexpr const char* kPresharedKey = "cHJlc2hhcmVkLXNpdGUtYS1zZWNyZXQta2V5LW1hdCE=";
// Another interface's private key, and two peers' public keys.
inline constexpr const char* kOtherPrivateKey = "cHJpdmF0ZS13ZzEtc2VjcmV0LWtleS1tYXRlcmlhbCE=";
inline constexpr const char* kPublicKeyA = "cHVibGljLWtleS1vZi1wZWVyLXNpdGUtYS0wMDAwMDA=";
inline constexpr const char* kPublicKeyB = "cHVibGljLWtleS1vZi1wZWVyLXNpdGUtYi0wMDAwMDA=";

// One interface wg0 with one peer site-a, as the controller writes it.
inline std::string baseNetwork() {
    return std::string(R"({"interfaces":{"wg0":{"if_name":"wg0","source_if":"wan",)") +
           R"("listen_port":51820,"private_key":")" + kPrivateKey +
           R"(","addresses":["10.8.0.1/24"],"peers":{"site-a":{"public_key":")" + kPublicKeyA +
           R"(","preshared_key":")" + kPresharedKey +
           R"(","endpoint":"203.0.113.1:51820","allowed_ips":["10.8.0.2/32"],)" +
           R"("persistent_keepalive":25000000000,"description":"site-a"}}}}})";
}

inline specs::NetworkSpec decodeNetwork(std::string_view text) {
    auto out = specs::Unmarshal<specs::NetworkSpec>(text);
    EXPECT_TRUE(out) << text;
    return out ? *std::move(out) : specs::NetworkSpec{};
}

// The acknowledgement record as the controller receives it.
inline Payload ackPayload(const std::string& msgID, bool success, const std::string& error = "") {
    Payload p = {{"msg_id", msgID}, {"success", success}};
    if (!error.empty()) p["error"] = error;
    return p;
}

class NetworkHandlersTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }

    // A new section and a new connection, for each case of a table.
    void reset() {
        // Acknowledgements go out through the events emitter, which follows the latest wired
        // transport; the handlers are subscribed here with this test's section.
        t_ = std::make_shared<transport::testing::FakeTransport>("socketio", "t0");
        dispatch::Wire(t_);
        t_->On(kNetworkColdStart, [this](const transport::Event& ev) { onColdStart(given_, ev); });
        t_->On(kNetworkUpdate, [this](const transport::Event& ev) { onNetworkUpdate(given_, ev); });
        t_->On(kNetworkDestroy,
               [this](const transport::Event& ev) { onNetworkDestroy(given_, ev); });
        auto hMade = store::InitAll();
        ASSERT_TRUE(hMade) << hMade.error().message();
        auto& h = *hMade;
        handles_ = h;
        given_ = h.Desired;
    }

    // Delivers event name with the JSON text as its Data.
    void deliver(const std::string& name, std::string_view data) {
        t_->Deliver(name, Payload::parse(data));
    }

    // Puts networks at generation gen into the desired section, as a cold start would.
    void seed(std::uint64_t gen, std::string_view networks = baseNetwork()) {
        const specs::NetworkSpec spec = decodeNetwork(networks);
        auto [_, err] = handles_.Desired.Update([&](store::DesiredState& d) {
            d.Gen = gen;
            d.Networks = spec;
            return orso::Error();
        });
        ASSERT_FALSE(err) << err.message();
    }

    store::DesiredState desired() const { return handles_.Desired.Snapshot(); }
    Emitted emitted() const { return t_->Emitted(); }

    std::shared_ptr<transport::testing::FakeTransport> t_;
    store::Handles handles_;
    // The section the handlers are given; a test empties it to see them refuse.
    store::Handle<store::DesiredState> given_;
};

}  // namespace vantra::handlers::testing
