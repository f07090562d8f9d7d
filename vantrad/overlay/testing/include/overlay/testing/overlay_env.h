// A router's surroundings for whole overlay interfaces, in the test's own namespaces: an uplink
// veth "wan0" (198.51.100.2/24, default route via 198.51.100.1), the ubus bridge at its default
// socket answering that the logical interface "wan" is carried by "wan0", the firewall's vpn zone
// chains, and wireguard-go for WireGuard links.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ubus_bridge/client.h"
#include "net/testing/netns.h"
#include "specs/network_spec.h"

namespace vantra::overlay::testing {

// Answers every connection on the bridge socket with the status of "wan".
class UplinkBridge {
  public:
    UplinkBridge();
    ~UplinkBridge();
    UplinkBridge(const UplinkBridge&) = delete;
    UplinkBridge& operator=(const UplinkBridge&) = delete;
    // Connections served so far.
    int served() const { return served_.load(); }

  private:
    int fd_ = -1;
    std::atomic<int> served_{0};
    std::thread server_;
};

class OverlayTest : public net::testing::NetnsTest {
  protected:
    void SetUp() override;
    // Deletes every WireGuard link (ending its wireguard-go) so that none outlives the test.
    void TearDown() override;

    // An interface with a fresh key pair, address 10.<net>.0.1/24, metric 20, source interface
    // "wan" and one peer "hub" with 10.<net>.0.2/32 and 10.<net + 11>.0.0/16 (10.9.0.2/32 and
    // 10.20.0.0/16 by default), so that interfaces of different nets do not share routes.
    static specs::InterfaceSpec overlay(const std::string& name, int net = 9);
    static std::string newPrivateKey();
    static std::string publicKey(const std::string& privateKey);

    static bool linkExists(const std::string& name);
    // The firewall rules of all tables that mention name.
    static std::vector<std::string> firewallRulesOf(const std::string& name);

    std::unique_ptr<UplinkBridge> bridge;
    // The daemon's client of the bridge at its default socket.
    const ubus_bridge::BridgeClient bus = ubus_bridge::NewClient("");
};

}  // namespace vantra::overlay::testing
