// Liveness of an overlay interface's peers: BFD control packets exchanged inside the tunnel every
// 300 ms with RFC 5880's three-way handshake. A peer is down when its packets say it no longer
// hears us, or when nothing has come from it for more than three intervals; its data routes are
// then withdrawn (the host route to its overlay address stays, so the exchange itself keeps
// working). Once the handshake is up again they are restored. Nothing here returns errors:
// problems are logged.
#pragma once

#include <map>
#include <string>

#include "orso/time.h"
#include "specs/network_spec.h"

namespace vantra::bfd {

// Makes the interface's sessions match its peers (one per peer with an IPv4 /32 allowed IP other
// than the interface's first IPv4 address).
void EnsureBFDPeers(const std::string& ifName, const specs::InterfaceSpec& spec);
// Stops the interface's socket and all its sessions; routes withdrawn while down stay withdrawn.
void StopBFDInterface(const std::string& ifName);
// The peers not known to be down; the same map when the interface has no BFD.
specs::Peers FilterPeersByBFD(const std::string& ifName, const specs::Peers& peers);
// True when at least one session of the interface is down.
bool BFDHasDown(const std::string& ifName);

// What the daemon shows a person: per interface, per peer key, the session's remote address,
// state and when it entered that state (wall clock, UTC).
struct SessionStatus {
    std::string remote;
    bool up = false;
    orso::Time since;
};
std::map<std::string, std::map<std::string, SessionStatus>> Status();

}  // namespace vantra::bfd
