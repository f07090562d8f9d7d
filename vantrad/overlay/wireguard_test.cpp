// Building the device configuration from an interface record: pure, no device.
#include "overlay/wireguard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace vantra::overlay {
namespace {

using namespace std::chrono_literals;

// Fills every byte of the key with fill, so each fill value gives a distinct key that can be
// compared with the built configs.
net::WGKey key(uint8_t fill) {
    net::WGKey k;
    k.fill(fill);
    return k;
}

// The text form of key(fill), as a spec carries it; the builders are expected to parse it back to
// key(fill).
std::string keyText(uint8_t fill) {
    return net::KeyString(key(fill));
}

// The smallest record that passes validation: a name and a private key, with no peers, no port and
// no mark.
specs::InterfaceSpec baseSpec() {
    specs::InterfaceSpec s;
    s.Name = "wg0";
    s.PrivateKey = keyText(1);
    return s;
}

// Turns prefixes into text, so masked networks can be compared with literal strings.
std::vector<std::string> texts(const std::vector<net::Prefix>& ps) {
    std::vector<std::string> out;
    for (const net::Prefix& p : ps) out.push_back(p.String());
    return out;
}

TEST(ValidateWGConfig, Texts) {
    specs::InterfaceSpec s = baseSpec();
    // An empty error converts to false, so the base spec is valid.
    EXPECT_FALSE(validateWGConfig(s));
    s.Peers["b"].PublicKey = keyText(2);
    // Peer b is valid and peer a is not; the message names only the bad peer, by its map key.
    s.Peers["a"].PublicKey = "";
    EXPECT_EQ(validateWGConfig(s).message(), "peer[a]: missing publicKey");
    // Peer a is still bad here, yet the private key error is the one reported, so the private key
    // is checked before the peers.
    s.PrivateKey.clear();
    EXPECT_EQ(validateWGConfig(s).message(), "missing privateKey");
}

TEST(BuildPeerConfig, Fields) {
    specs::NetworkPeerSpec p;
    p.PublicKey = keyText(2);
    p.PreSharedKey = keyText(3);
    // An IPv6 endpoint in brackets; String() must give back the same bracketed form.
    p.Endpoint = "[2001:db8::1]:51820";
    p.AllowedIPs = {"10.1.2.3/24", "10.9.0.2/32", "2001:db8:1::5/64"};
    // 25900 ms is cut down to 25 whole seconds, not rounded up to 26.
    p.PersistentKeepAlive = 25900ms;
    auto cBuilt = buildPeerConfig("k", p);
    ASSERT_TRUE(cBuilt) << cBuilt.error().message();
    net::WGPeerConfig& c = *cBuilt;
    EXPECT_EQ(c.public_key, key(2));
    EXPECT_FALSE(c.remove);
    EXPECT_EQ(c.preshared_key, key(3));
    ASSERT_TRUE(c.endpoint);
    EXPECT_EQ(c.endpoint->String(), "[2001:db8::1]:51820");
    EXPECT_EQ(c.keepalive, std::optional<uint16_t>(25));
    EXPECT_TRUE(c.replace_allowed_ips);
    EXPECT_EQ(texts(c.allowed_ips),
              (std::vector<std::string>{"10.1.2.0/24", "10.9.0.2/32", "2001:db8:1::/64"}));
}

TEST(BuildPeerConfig, OptionalFieldsStayUnset) {
    // Zero and negative keepalives leave the field unset, while 999 ms is positive, so it is set
    // to 0 whole seconds rather than left unset.
    for (std::chrono::nanoseconds keepalive : {0ns, -5000000000ns, 999000000ns}) {
        specs::NetworkPeerSpec p;
        p.PublicKey = keyText(2);
        p.PersistentKeepAlive = keepalive;
        auto cBuilt = buildPeerConfig("k", p);
        ASSERT_TRUE(cBuilt) << cBuilt.error().message();
        net::WGPeerConfig& c = *cBuilt;
        EXPECT_FALSE(c.preshared_key);
        EXPECT_FALSE(c.endpoint);
        // With no allowed IPs given, replace_allowed_ips stays false, so the device's existing
        // list is left alone.
        EXPECT_FALSE(c.replace_allowed_ips);
        EXPECT_TRUE(c.allowed_ips.empty());
        if (keepalive > 0ns)
            EXPECT_EQ(c.keepalive, std::optional<uint16_t>(0)) << "999ms keeps 0 whole seconds";
        else
            EXPECT_FALSE(c.keepalive);
    }
    specs::NetworkPeerSpec p;
    p.PublicKey = keyText(2);
    // 100000 s is above the uint16 limit of 65535; wrapping would give 100000 - 65536 = 34464, so
    // the expected 65535 shows the value is clamped.
    p.PersistentKeepAlive = 100000s;
    auto cBuilt = buildPeerConfig("k", p);
    ASSERT_TRUE(cBuilt) << cBuilt.error().message();
    net::WGPeerConfig& c = *cBuilt;
    EXPECT_EQ(c.keepalive, std::optional<uint16_t>(65535)) << "no wrap to a short interval";
}

TEST(BuildPeerConfig, ErrorTexts) {
    struct Case {
        const char* field;
        std::string value;
        std::string error;
    };
    // Each case breaks one field of an otherwise valid peer. The error starts with the peer's name
    // and the field, and only that prefix is checked, so the parser's own wording can follow
    // ("short" checks nothing beyond the prefix).
    const Case cases[] = {
        {"public", "short", "peer[p1] publicKey: "},
        {"public", "AAAA", "peer[p1] publicKey: incorrect key size: 3"},
        {"psk", "AAAA", "peer[p1] presharedKey: incorrect key size: 3"},
        {"endpoint", "192.0.2.1:0", "peer[p1] endpoint: endpoint \"192.0.2.1:0\": invalid port"},
        {"allowed", "10.0.0.0/33",
         "peer[p1] allowedIPs \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33"},
    };
    for (const Case& c : cases) {
        specs::NetworkPeerSpec p;
        p.PublicKey = keyText(2);
        std::string field = c.field;
        if (field == "public") p.PublicKey = c.value;
        if (field == "psk") p.PreSharedKey = c.value;
        if (field == "endpoint") p.Endpoint = c.value;
        // A valid first network comes before the bad one, so the message shows that the error
        // quotes the offending text.
        if (field == "allowed") p.AllowedIPs = {"10.0.0.0/8", c.value};
        auto built = buildPeerConfig("p1", p);
        ASSERT_FALSE(built) << c.value;
        EXPECT_TRUE(built.error().message().starts_with(c.error)) << built.error().message();
    }
}

TEST(BuildAllPeerConfigs, SortedByKeyFirstBadKeyReported) {
    specs::Peers peers;
    peers["b"].PublicKey = keyText(0xb);
    peers["a"].PublicKey = keyText(0xa);
    // Peers are built in byte order of their names: "C" (0x43) sorts before "a" and "b", giving
    // keys c, a, b.
    peers["C"].PublicKey = keyText(0xc);  // upper case sorts first by bytes
    auto built = buildAllPeerConfigs(peers);
    ASSERT_TRUE(built) << built.error().message();
    const std::vector<net::WGPeerConfig>& list = built->peers;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].public_key, key(0xc));
    EXPECT_EQ(list[1].public_key, key(0xa));
    EXPECT_EQ(list[2].public_key, key(0xb));
    // public_keys collects each peer key as text, in a set.
    EXPECT_EQ(built->public_keys,
              (std::set<std::string>{keyText(0xa), keyText(0xb), keyText(0xc)}));

    // There are two bad keys now; "m" sorts before "z", so the first failure in name order is the
    // one reported.
    peers["z"].PublicKey = "bad";
    peers["m"].PublicKey = "also bad";
    auto bad = buildAllPeerConfigs(peers);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("peer[m] publicKey: ")) << bad.error().message();

    // An empty peer map is not an error: both outputs are simply empty.
    auto none = buildAllPeerConfigs({});
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->peers.empty());
    EXPECT_TRUE(none->public_keys.empty());
}

TEST(BuildWGConfig, DeviceFieldsAndStalePeers) {
    specs::InterfaceSpec s = baseSpec();
    s.Peers["x"].PublicKey = keyText(5);
    s.Peers["y"].PublicKey = keyText(6);
    net::WGDevice dev;
    // The device holds keys 9, 6 and 8. Key 6 is in the spec, so it stays a normal peer; 9 and 8
    // are unknown and are added as removals after the specified peers, in device order (9 then 8).
    for (uint8_t f : {9, 6, 8}) {
        net::WGPeer p;
        p.public_key = key(f);
        dev.peers.push_back(p);
    }
    // Without a ListenPort in the spec and with a nullopt mark, listen_port and fwmark stay unset.
    auto cBuilt = buildWGConfig(s, &dev, std::nullopt);
    ASSERT_TRUE(cBuilt) << cBuilt.error().message();
    net::WGConfig& c = *cBuilt;
    EXPECT_EQ(c.private_key, key(1));
    EXPECT_FALSE(c.listen_port);
    EXPECT_FALSE(c.fwmark);
    // Specified peers first, then the device's unknown peers in the device's order.
    ASSERT_EQ(c.peers.size(), 4u);
    EXPECT_EQ(c.peers[0].public_key, key(5));
    EXPECT_EQ(c.peers[1].public_key, key(6));
    EXPECT_FALSE(c.peers[1].remove);
    for (size_t i : {2, 3}) {
        EXPECT_TRUE(c.peers[i].remove);
        // A removal entry carries only the public key and the remove flag.
        EXPECT_FALSE(c.peers[i].endpoint || c.peers[i].keepalive || c.peers[i].preshared_key ||
                     c.peers[i].replace_allowed_ips);
    }
    EXPECT_EQ(c.peers[2].public_key, key(9));
    EXPECT_EQ(c.peers[3].public_key, key(8));

    s.ListenPort = 51820;
    s.Peers.clear();
    auto withPort = buildWGConfig(s, &dev, 0x1cb);
    ASSERT_TRUE(withPort) << withPort.error().message();
    EXPECT_EQ(withPort->listen_port, std::optional<uint16_t>(51820));
    EXPECT_EQ(withPort->fwmark, std::optional<uint32_t>(0x1cb));
    // With no peers specified, all three device peers, 9, 6 and 8, become removals.
    EXPECT_EQ(withPort->peers.size(), 3u) << "no peers specified: every device peer removed";

    // Without a device snapshot, the builder cannot know which peers are stale, so it adds no
    // removals.
    auto noSnapshot = buildWGConfig(s, nullptr, 0x1cb);
    ASSERT_TRUE(noSnapshot) << noSnapshot.error().message();
    EXPECT_TRUE(noSnapshot->peers.empty()) << "no snapshot, nothing to remove";

    s.PrivateKey = "AAAA";
    // An interface-level key error has no peer prefix, only the field name.
    EXPECT_EQ(buildWGConfig(s, nullptr, std::nullopt).error().message(),
              "privateKey: incorrect key size: 3");
}

// The device as the record of matchingSpec leaves it.
net::WGDevice matchingDevice() {
    net::WGDevice d;
    d.private_key = key(1);
    d.listen_port = 51820;
    d.fwmark = 0x1cb;
    net::WGPeer a;
    a.public_key = key(5);
    a.preshared_key = key(3);
    auto ip = net::ParseIP("192.0.2.1");
    // EXPECT rather than ASSERT, because ASSERT_* can only be used in functions that return void.
    EXPECT_TRUE(ip);
    a.endpoint.emplace();
    if (ip) a.endpoint->ip = *ip;
    a.endpoint->port = 51820;
    a.keepalive = 25;
    // The device's own order, each network once.
    for (const char* text : {"10.9.0.2/32", "10.1.2.0/24"}) {
        auto p = net::ParseCIDR(text);
        EXPECT_TRUE(p) << text;
        if (p) a.allowed_ips.push_back(*p);
    }
    net::WGPeer b;
    b.public_key = key(6);
    b.keepalive = 7;  // not asked for: any value matches
    auto p = net::ParseCIDR("10.6.0.0/16");
    EXPECT_TRUE(p);
    if (p) b.allowed_ips.push_back(*p);
    d.peers = {a, b};
    return d;
}

specs::InterfaceSpec matchingSpec() {
    specs::InterfaceSpec s = baseSpec();
    s.ListenPort = 51820;
    s.Peers["a"].PublicKey = keyText(5);
    s.Peers["a"].PreSharedKey = keyText(3);
    s.Peers["a"].Endpoint = "192.0.2.1:51820";
    s.Peers["a"].AllowedIPs = {"10.1.2.3/24", "10.9.0.2/32", "10.1.2.0/24"};
    s.Peers["a"].PersistentKeepAlive = 25500ms;
    s.Peers["b"].PublicKey = keyText(6);
    return s;
}

// Each case starts from the matching spec and device, makes one change to either, then checks
// whether dropUnchanged reports anything left to set and which peers remain. Peers that already
// match the device are dropped; differing or stale ones stay.
TEST(DropUnchanged, OnlyDifferencesAreSet) {
    using Change = std::function<void(specs::InterfaceSpec&, net::WGDevice&)>;
    struct Case {
        const char* name;
        Change change;
        std::vector<net::WGKey> kept;  // the peers left in the record, in its order
        bool set;
    };
    const Case cases[] = {
        {"identical", [](auto&, auto&) {}, {}, false},
        {"private key", [](auto&, net::WGDevice& d) { d.private_key = key(2); }, {}, true},
        {"listen port", [](auto&, net::WGDevice& d) { d.listen_port = 51821; }, {}, true},
        {"no port asked",
         [](specs::InterfaceSpec& s, net::WGDevice& d) {
             // With no port asked for, any device port matches, so nothing is set.
             s.ListenPort.reset();
             d.listen_port = 40000;
         },
         {},
         false},
        {"fwmark", [](auto&, net::WGDevice& d) { d.fwmark = 0; }, {}, true},
        {"preshared key",
         [](auto&, net::WGDevice& d) { d.peers[0].preshared_key = {}; },
         {key(5)},
         true},
        {"endpoint port",
         [](auto&, net::WGDevice& d) { d.peers[0].endpoint->port = 1; },
         {key(5)},
         true},
        {"no endpoint",
         [](auto&, net::WGDevice& d) { d.peers[0].endpoint.reset(); },
         {key(5)},
         true},
        {"keepalive", [](auto&, net::WGDevice& d) { d.peers[0].keepalive = 0; }, {key(5)}, true},
        {"extra allowed IP",
         [](auto&, net::WGDevice& d) {
             // The device now also routes b's network through a; the lists differ, so a stays in
             // the record.
             d.peers[0].allowed_ips.push_back(d.peers[1].allowed_ips[0]);
         },
         {key(5)},
         true},
        {"missing allowed IP",
         [](auto&, net::WGDevice& d) { d.peers[0].allowed_ips.pop_back(); },
         {key(5)},
         true},
        {"peer missing", [](auto&, net::WGDevice& d) { d.peers.pop_back(); }, {key(6)}, true},
        {"stale peer",
         [](auto&, net::WGDevice& d) {
             // The unknown peer goes at the front of the device list; its removal entry is kept,
             // while a and b, which still match, are dropped.
             net::WGPeer stale;
             stale.public_key = key(9);
             d.peers.insert(d.peers.begin(), stale);
         },
         {key(9)},
         true},
        {"no peers asked",
         [](specs::InterfaceSpec& s, auto&) { s.Peers.clear(); },
         {key(5), key(6)},
         true},
        // The device holds what the last entry of a key set: the first one differs, so both
        // are set again, in order, and the device ends as with the whole record.
        {"key named twice",
         [](specs::InterfaceSpec& s, net::WGDevice& d) {
             s.Peers["c"] = s.Peers["a"];
             s.Peers["c"].Endpoint = "192.0.2.2:51820";
             d.peers[0].endpoint->ip.bytes[3] = 2;
         },
         {key(5), key(5)},
         true},
    };
    for (const Case& c : cases) {
        specs::InterfaceSpec s = matchingSpec();
        net::WGDevice d = matchingDevice();
        c.change(s, d);
        auto cfgBuilt = buildWGConfig(s, &d, 0x1cb);
        ASSERT_TRUE(cfgBuilt) << c.name << ": " << cfgBuilt.error().message();
        net::WGConfig& cfg = *cfgBuilt;
        // The return value is true exactly when the case expects something still to be set on the
        // device.
        EXPECT_EQ(dropUnchanged(cfg, d), c.set) << c.name;
        std::vector<net::WGKey> kept;
        for (const net::WGPeerConfig& p : cfg.peers) kept.push_back(p.public_key);
        EXPECT_EQ(kept, c.kept) << c.name;
        // What is left is set as built: key, port and mark stay in the record.
        EXPECT_EQ(cfg.private_key, key(1)) << c.name;
        EXPECT_EQ(cfg.fwmark, std::optional<uint32_t>(0x1cb)) << c.name;
    }
}

}  // namespace
}  // namespace vantra::overlay
