// Two ends of an overlay link: the test's own network namespace (side A, from NetnsTest) holds
// ovlA with 10.9.0.1/24, a second namespace created here (side B) holds ovlB with 10.9.0.2/24,
// joined by a veth pair. Both ends can run BFD of this process: side B's runs in threads
// started from inside B.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/testing/netns.h"
#include "bfd/bfd.h"
#include "orso/testing/log_capture.h"
#include "specs/network_spec.h"

namespace vantra::bfd::testing {

using orso::testing::LogCapture;

// Receives one datagram (waiting up to timeout); the bytes and the sender.
std::optional<std::vector<uint8_t>> recvFrom(int fd, std::chrono::milliseconds timeout,
                                             sockaddr_in* from = nullptr);
// Drops what has arrived so far and waits up to a second for the next datagram.
std::optional<std::vector<uint8_t>> fresh(int fd, sockaddr_in* from = nullptr);
void sendTo(int fd, const std::vector<uint8_t>& bytes, const std::string& address, uint16_t port);

class BfdPairTest : public net::testing::NetnsTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the veth pair ovlA-ovlB with both addresses, up.
    void linkPair();
    // Runs fn on a thread inside namespace B; what it starts (sockets, BFD threads) stays there.
    void inB(const std::function<void()>& fn);
    // ovlA as the controller would describe it: address 10.9.0.1/24, metric 20, the given peers.
    static specs::InterfaceSpec specA(specs::Peers peers, std::string address = "10.9.0.1/24");
    static specs::NetworkPeerSpec peer(std::vector<std::string> allowedIPs);
    // ovlA's peer as the tests mostly use it: BFD address 10.9.0.2 and one network behind it.
    static specs::NetworkPeerSpec peerB() { return peer({"10.9.0.2/32", "192.168.50.0/24"}); }
    // Starts BFD on side B, watching 10.9.0.1.
    void startB();

    // Destination -> metric of the main-table IPv4 routes through ovlA that have a metric
    // (the peer routes; the kernel's connected route has none).
    std::map<std::string, uint32_t> routesA();
    // Waits until routesA() matches want; the last reading otherwise.
    std::map<std::string, uint32_t> waitRoutesA(const std::map<std::string, uint32_t>& want,
                                                std::chrono::milliseconds timeout);

    // A UDP socket of namespace B bound to address:port.
    int udpInB(const std::string& address, uint16_t port);

    // Both sides' BFD.
    Supervisor sv;
    std::string nsB;
    int nsBFd = -1;
    std::optional<LogCapture> log;
};

}  // namespace vantra::bfd::testing
