// One BFD session: the exchange with one peer of an overlay interface. Its sends, timeouts and
// received packets are driven by the interface's event loop (ifaceBFD).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsm.h"
#include "bfd/packet.h"
#include "net/ip.h"
#include "specs/network_spec.h"

namespace vantra::bfd {

// Nanoseconds of the monotonic clock: a router's wall clock jumps when NTP first sets it, and a
// jump must not read as a silent peer.
int64_t monoNow();

// What a session keeps of its peer: its key, for the logs, and its allowed IPs, whose routes it
// withdraws and restores. With hundreds of peers a copy of their keys, endpoints and descriptions
// is worth leaving out.
struct routedPeer {
    std::string key;
    std::vector<specs::NetworkAddrCidr> allowedIPs;
};

// What a session's routes have to do after a step of its exchange.
enum class routeChange { none, withdraw, restore };

struct bfdPeerSession : std::enable_shared_from_this<bfdPeerSession> {
    net::IP remoteIP;
    sockaddr_in remote{};  // remoteIP, port 3790
    int32_t metric = 0;
    routedPeer peer;
    bfdConfig cfg;
    // Set by stop; a stopped session sends nothing and changes no routes.
    std::atomic<bool> cancelled{false};
    // Set when a later session of the interface took this one's remote address: the packets from
    // there go to the later one, and this one stays silent so that the peer hears one exchange.
    std::atomic<bool> shadowed{false};
    // Whether the peer's routes are meant to be in place; written by the loop only.
    std::atomic<bool> up{false};
    // monoNow() when up last changed (or the session started): how long a person has seen the
    // state is what tells a flapping peer from a dead one.
    std::atomic<int64_t> changedAt{0};

    // Set by start before the loop gets the session, then the loop's alone (the exchange's
    // contents included).
    std::shared_ptr<BfdFsm> fsm;
    // Until then a session that has not reached Up yet still counts as up: the apply has just
    // installed the routes, and the exchange needs a few packets to come up. 0 once it was Up.
    int64_t graceUntil = 0;
    int64_t nextTick = 0;

    int64_t detectTime() const { return cfg.DetectMult * cfg.Rx.count(); }
    // A live peer's first packet may take a detection time to come (its apply may lag ours),
    // and the handshake two more intervals: its answer to our reply, then our Up.
    int64_t grace() const { return detectTime() + 2 * cfg.Tx.count(); }
    bool isUp() const { return up.load(); }
    // Up for its grace, with a fresh exchange in Down, or
    // continuing the given one (the session it replaces talked to the same address); the first
    // send is at most one Tx from now.
    void start(std::shared_ptr<BfdFsm> continued = nullptr);
    // Brings up in line with the exchange: down once it has left Up, or once the grace of a
    // start has passed without reaching Up; up again when it reaches Up.
    [[nodiscard]] routeChange settle(int64_t now);
    void stop() { cancelled = true; }
};

// The interface's name and local address are its interface's (ifaceBFD), not kept per session.
std::shared_ptr<bfdPeerSession> newBfdPeerSession(routedPeer peer, const net::IP& remote,
                                                  int32_t metric, const bfdConfig& cfg);

}  // namespace vantra::bfd
