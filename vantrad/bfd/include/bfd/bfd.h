// Liveness of an overlay interface's peers: BFD control packets exchanged inside the tunnel every
// 300 ms with RFC 5880's three-way handshake. A peer is down when its packets say it no longer
// hears us, or when nothing has come from it for more than three intervals; its data routes are
// then withdrawn (the host route to its overlay address stays, so the exchange itself keeps
// working). Once the handshake is up again they are restored. Nothing here returns errors:
// problems are logged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/ip.h"
#include "orso/result.h"
#include "orso/time.h"
#include "specs/network_spec.h"

namespace vantra::bfd {

class ifaceBFD;

// What the daemon shows a person: per interface, per peer key, the session's remote address,
// state and when it entered that state (wall clock, UTC).
struct SessionStatus {
    std::string remote;
    bool up = false;
    orso::Time since;
};

// The BFD of every overlay interface, by interface name. The daemon makes one at start-up and
// hands it to what applies, checks, shows and removes the overlay.
class Supervisor {
  public:
    Supervisor() = default;
    // Stops the interfaces still running: their threads must not outlive what they report to.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Makes the interface's sessions match its peers (one per peer with an IPv4 /32 allowed IP
    // other than the interface's first IPv4 address).
    void EnsureBFDPeers(const std::string& ifName, const specs::InterfaceSpec& spec);
    // Stops the interface's socket and all its sessions; routes withdrawn while down stay
    // withdrawn.
    void StopBFDInterface(const std::string& ifName);
    // The peers not known to be down; the same map when the interface has no BFD.
    specs::Peers FilterPeersByBFD(const std::string& ifName, const specs::Peers& peers) const;
    // True when at least one session of the interface is down.
    bool BFDHasDown(const std::string& ifName) const;
    std::map<std::string, std::map<std::string, SessionStatus>> Status() const;

  private:
    orso::Result<std::shared_ptr<ifaceBFD>> ensureIface(const std::string& name,
                                                        const net::IP& local);
    std::shared_ptr<ifaceBFD> lookup(const std::string& name) const;

    // Lock order: this lock before an interface's; only ensureIface holds both (it stops a
    // replaced interface under this lock), the others release this lock first.
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<ifaceBFD>> ifaces_;
};

}  // namespace vantra::bfd
