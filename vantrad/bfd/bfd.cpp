/*
 * Supervisor keeps one ifaceBFD per interface name in ifaces_, guarded by mu_. EnsureBFDPeers
 * picks the local and per-peer addresses, gets or replaces the interface's entry, then updates its
 * sessions and stops those no longer wanted. The query methods take a shared_ptr under the lock
 * and call the interface outside it. The interface can therefore be removed from the map while a
 * caller still uses it.
 */
#include "bfd/bfd.h"

#include <net/if.h>

#include <memory>
#include <mutex>
#include <set>

#include "address.h"
#include "iface.h"
#include "orso/log.h"

namespace vantra::bfd {

// Stops every interface at destruction; no lock is taken here.
Supervisor::~Supervisor() {
    for (auto& [_, ib] : ifaces_) ib->stop();
}

orso::Result<std::shared_ptr<ifaceBFD>> Supervisor::ensureIface(const std::string& name,
                                                                const net::IP& local) {
    std::lock_guard lock(mu_);
    auto it = ifaces_.find(name);
    if (it != ifaces_.end()) {
        // An entry is reused only when both the local address and the device index are unchanged.
        // A link recreated under the same name gets a new index, and the old socket stays bound to
        // the gone device.
        if (it->second->localIP() == local &&
            it->second->deviceIndex() == if_nametoindex(name.c_str())) {
            return it->second;
        }
        it->second->stop();
        ifaces_.erase(it);
    }
    // If open fails, the stale entry has already been erased, so the name has no entry and the
    // caller gets the error.
    auto ib = ifaceBFD::open(name, local);
    if (ib) ifaces_[name] = *ib;
    return ib;
}

std::shared_ptr<ifaceBFD> Supervisor::lookup(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = ifaces_.find(name);
    return it == ifaces_.end() ? nullptr : it->second;
}

void Supervisor::EnsureBFDPeers(const std::string& ifName, const specs::InterfaceSpec& spec) {
    std::optional<net::IP> local = firstIPv4(spec.Addresses);
    if (!local) {
        orso::logf("bfd skip: if=%s no ipv4 local", ifName);
        return;
    }
    auto ensured = ensureIface(ifName, *local);
    if (!ensured) {
        orso::logf("bfd ensure iface %s: %v", ifName, ensured.error());
        return;
    }
    const std::shared_ptr<ifaceBFD>& ib = *ensured;
    // Only peers that yield a remote address go into wanted. Peers skipped here lose any existing
    // session in stopMissing.
    std::set<std::string> wanted;
    for (const auto& [key, peer] : spec.Peers) {
        std::optional<net::IP> remote = peerIPv4Host(peer.AllowedIPs, *local);
        if (!remote) {
            orso::logf("bfd skip: if=%s peer=%s no ipv4 endpoints", ifName, key);
            continue;
        }
        wanted.insert(key);
        if (ib->upsertSession(key, peer, *remote, spec.Metric))
            orso::logf("bfd start: if=%s peer=%s local=%s remote=%s", ifName, key, local->String(),
                       remote->String());
    }
    ib->stopMissing(wanted);
}

void Supervisor::StopBFDInterface(const std::string& ifName) {
    std::shared_ptr<ifaceBFD> ib;
    {
        std::lock_guard lock(mu_);
        auto it = ifaces_.find(ifName);
        if (it == ifaces_.end()) return;
        // The entry is taken out under the lock, but stop() runs after the lock is released, so
        // mu_ is never held while the interface shuts down.
        ib = std::move(it->second);
        ifaces_.erase(it);
    }
    orso::logf("bfd stop: if=%s", ifName);
    ib->stop();
}

specs::Peers Supervisor::FilterPeersByBFD(const std::string& ifName,
                                          const specs::Peers& peers) const {
    std::shared_ptr<ifaceBFD> ib = lookup(ifName);
    // With no BFD on the interface, or no peers, the input is returned unfiltered.
    if (!ib || peers.empty()) return peers;
    specs::Peers out;
    for (const auto& [key, peer] : peers)
        if (ib->isPeerUp(key)) out.emplace(key, peer);
    return out;
}

bool Supervisor::BFDHasDown(const std::string& ifName) const {
    std::shared_ptr<ifaceBFD> ib = lookup(ifName);
    return ib && ib->hasDown();
}

std::map<std::string, std::map<std::string, SessionStatus>> Supervisor::Status() const {
    std::map<std::string, std::shared_ptr<ifaceBFD>> ifaces;
    {
        std::lock_guard lock(mu_);
        // The map is copied under the lock so that status() on each interface runs without holding
        // mu_.
        ifaces = ifaces_;
    }
    std::map<std::string, std::map<std::string, SessionStatus>> out;
    for (const auto& [name, ib] : ifaces) out[name] = ib->status();
    return out;
}

}  // namespace vantra::bfd
