// One BFD session: the exchange with one peer of an overlay interface. Its sends, timeouts and
// received packets are driven by the interface's event loop (ifaceBFD).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bfd/packet.h"
#include "net/ip.h"
#include "specs/network_spec.h"

namespace vantra::bfd {

// Nanoseconds of the monotonic clock: a router's wall clock jumps when NTP first sets it, and a
// jump must not read as a silent peer.
int64_t monoNow();

struct peerWithKey {
    std::string key;
    specs::NetworkPeerSpec p;
};

struct bfdPeerSession : std::enable_shared_from_this<bfdPeerSession> {
    std::string ifName;
    net::IP localIP;
    net::IP remoteIP;
    sockaddr_in remote{};  // remoteIP, port 3790
    int32_t metric = 0;
    peerWithKey peer;
    bfdConfig cfg;
    // Set by stop; a stopped session sends nothing and changes no routes.
    std::atomic<bool> cancelled{false};
    std::atomic<int64_t> lastRx{0};  // monoNow() of the last accepted packet
    std::atomic<bool> state{false};  // true: up

    // Set by start before the loop gets the session, then the loop's alone.
    uint32_t disc = 0;
    ControlBytes packet{};  // rebuilt before each send with the current state
    int64_t nextTick = 0;

    bool isUp() const { return state.load(); }
    // Up with a fresh discriminator; the first send is at most one Tx from now.
    void start();
    void stop() { cancelled = true; }
};

std::shared_ptr<bfdPeerSession> newBfdPeerSession(const std::string& ifName, peerWithKey peer,
                                                  const net::IP& local, const net::IP& remote,
                                                  int32_t metric, const bfdConfig& cfg);

}  // namespace vantra::bfd
