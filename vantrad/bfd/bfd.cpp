// The process-wide registry of the interfaces' BFD. Lock order: the registry's lock before an
// interface's; only ensureIface holds both (it stops a replaced interface under the registry's
// lock), the others release the registry's lock first.
#include "bfd/bfd.h"

#include <net/if.h>

#include <memory>
#include <mutex>
#include <set>

#include "bfd/address.h"
#include "bfd/iface.h"
#include "orso/log.h"

namespace vantra::bfd {

namespace {

struct bfdSupervisor {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ifaceBFD>> ifaces;
};

// Never destroyed: joining interface threads from static destructors at exit would race with
// the logger's own destruction. The daemon stops every interface before it exits.
bfdSupervisor& supervisor() {
    static auto* s = new bfdSupervisor;
    return *s;
}

orso::Error ensureIface(const std::string& name, const net::IP& local,
                        std::shared_ptr<ifaceBFD>& out) {
    bfdSupervisor& sv = supervisor();
    std::lock_guard lock(sv.mu);
    auto it = sv.ifaces.find(name);
    if (it != sv.ifaces.end()) {
        if (it->second->localIP() == local &&
            it->second->deviceIndex() == if_nametoindex(name.c_str())) {
            out = it->second;
            return {};
        }
        it->second->stop();
        sv.ifaces.erase(it);
    }
    std::shared_ptr<ifaceBFD> ib;
    if (orso::Error err = ifaceBFD::open(name, local, ib)) return err;
    sv.ifaces[name] = ib;
    out = std::move(ib);
    return {};
}

std::shared_ptr<ifaceBFD> lookup(const std::string& name) {
    bfdSupervisor& sv = supervisor();
    std::lock_guard lock(sv.mu);
    auto it = sv.ifaces.find(name);
    return it == sv.ifaces.end() ? nullptr : it->second;
}

}  // namespace

void EnsureBFDPeers(const std::string& ifName, const specs::InterfaceSpec& spec) {
    std::optional<net::IP> local = firstIPv4(spec.Addresses);
    if (!local) {
        orso::logf("bfd skip: if=%s no ipv4 local", ifName);
        return;
    }
    std::shared_ptr<ifaceBFD> ib;
    if (orso::Error err = ensureIface(ifName, *local, ib)) {
        orso::logf("bfd ensure iface %s: %v", ifName, err);
        return;
    }
    std::set<std::string> wanted;
    for (const auto& [key, peer] : spec.Peers) {
        std::optional<net::IP> remote = peerIPv4Host(peer.AllowedIPs, *local);
        if (!remote) {
            orso::logf("bfd skip: if=%s peer=%s no ipv4 endpoints", ifName, key);
            continue;
        }
        wanted.insert(key);
        if (ib->upsertSession(key, peer, *local, *remote, spec.Metric))
            orso::logf("bfd start: if=%s peer=%s local=%s remote=%s", ifName, key, local->String(),
                       remote->String());
    }
    ib->stopMissing(wanted);
}

void StopBFDInterface(const std::string& ifName) {
    std::shared_ptr<ifaceBFD> ib;
    {
        bfdSupervisor& sv = supervisor();
        std::lock_guard lock(sv.mu);
        auto it = sv.ifaces.find(ifName);
        if (it == sv.ifaces.end()) return;
        ib = std::move(it->second);
        sv.ifaces.erase(it);
    }
    orso::logf("bfd stop: if=%s", ifName);
    ib->stop();
}

specs::Peers FilterPeersByBFD(const std::string& ifName, const specs::Peers& peers) {
    std::shared_ptr<ifaceBFD> ib = lookup(ifName);
    if (!ib || peers.empty()) return peers;
    specs::Peers out;
    for (const auto& [key, peer] : peers)
        if (ib->isPeerUp(key)) out.emplace(key, peer);
    return out;
}

bool BFDHasDown(const std::string& ifName) {
    std::shared_ptr<ifaceBFD> ib = lookup(ifName);
    return ib && ib->hasDown();
}

std::map<std::string, std::map<std::string, SessionStatus>> Status() {
    std::map<std::string, std::shared_ptr<ifaceBFD>> ifaces;
    {
        bfdSupervisor& sv = supervisor();
        std::lock_guard lock(sv.mu);
        ifaces = sv.ifaces;
    }
    std::map<std::string, std::map<std::string, SessionStatus>> out;
    for (const auto& [name, ib] : ifaces) out[name] = ib->status();
    return out;
}

}  // namespace vantra::bfd
