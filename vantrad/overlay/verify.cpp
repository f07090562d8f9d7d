/*
 * Checks that the spec's WireGuard link is up and that its device has the spec's listen port, when
 * one is set, and each public key the spec names among its peers; extra device peers are ignored,
 * and a key named twice counts once.
 */
#include "overlay/verify.h"

#include <linux/if.h>

#include <memory>
#include <set>
#include <string>

#include "net/link.h"
#include "net/wgctl.h"

namespace vantra::overlay {

bool VerifyWG(const specs::InterfaceSpec& spec) {
    auto link = net::LinkByName(spec.Name);
    if (!link || !(link->flags & IFF_UP)) return false;
    auto client = net::OpenWGClient();
    if (!client) return false;
    auto got = (*client)->GetDevice(spec.Name);
    if (!got) return false;
    const net::WGDevice& device = *got;
    if (spec.ListenPort && *spec.ListenPort != device.listen_port) return false;
    std::set<std::string> wanted;
    for (const auto& [key, peer] : spec.Peers) wanted.insert(peer.PublicKey);
    size_t found = 0;
    for (const net::WGPeer& p : device.peers)
        if (wanted.contains(net::KeyString(p.public_key))) ++found;
    return found == wanted.size();
}

}  // namespace vantra::overlay
