/*
 * Builds one overlay interface from a seeded generator in three forms: the spec for the daemon, a
 * wg setconf file and an ip -batch script for the by-hand reference. It also counts the routes the
 * script adds. The same seed gives the same keys, endpoints and addresses.
 */
#include "overlay.h"

#include <random>

#include "net/wgtypes.h"
#include "orso/format.h"

namespace vantra::bench {

namespace {

std::string randomKey(std::mt19937& rng) {
    net::WGKey k;
    // Each byte keeps the low 8 bits of one draw, so a key takes 32 draws. The order of the calls
    // fixes which keys a seed gives each peer.
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    // Clamped as a private key, so that the device reports it back unchanged.
    k[0] &= 248;
    k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
    return net::KeyString(k);
}

}  // namespace

Overlay MakeOverlay(const std::string& name, int peers, unsigned seed) {
    std::mt19937 rng(seed);
    Overlay o;
    specs::InterfaceSpec& s = o.spec;
    s.Name = name;
    s.ListenPort = 51820;
    s.PrivateKey = randomKey(rng);
    s.Addresses = {"10.99.0.1/16"};
    s.Metric = 20;
    o.wgConf = orso::format("[Interface]\nPrivateKey = %s\nListenPort = 51820\n", s.PrivateKey);
    o.ipBatch =
        orso::format("link set %s up\naddr replace 10.99.0.1/16 broadcast + dev %s\n", name, name);
    for (int i = 0; i < peers; ++i) {
        specs::NetworkPeerSpec p;
        p.PublicKey = randomKey(rng);
        p.PreSharedKey = randomKey(rng);
        p.Endpoint = orso::format("192.0.2.%d:%d", 1 + i % 250, 51820 + i / 250);
        int host = i + 2;
        p.AllowedIPs = {orso::format("10.99.%d.%d/32", host / 256, host % 256),
                        orso::format("10.%d.%d.0/24", 128 + i / 256, i % 256)};
        p.PersistentKeepAlive = std::chrono::seconds(25);
        o.wgConf += orso::format(
            "\n[Peer]\nPublicKey = %s\nPresharedKey = %s\nEndpoint = %s\n"
            "PersistentKeepalive = 25\nAllowedIPs = %s, %s\n",
            p.PublicKey, p.PreSharedKey, p.Endpoint, p.AllowedIPs[0], p.AllowedIPs[1]);
        for (const std::string& cidr : p.AllowedIPs) {
            // "replace" lets a second run of the same batch succeed. Every peer adds two lines, so
            // routes ends at twice the peer count.
            o.ipBatch += orso::format("route replace %s dev %s metric 20\n", cidr, name);
            ++o.routes;
        }
        s.Peers[orso::format("peer%04d", i)] = std::move(p);
    }
    return o;
}

}  // namespace vantra::bench
