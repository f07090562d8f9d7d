// WireGuard control against a real device: the kernel's where it has WireGuard (the VM test
// runs these cases there), wireguard-go through its control socket otherwise.
#include "net/wgctl.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "net/wglink.h"
#include "net/testing/netns.h"
#include "orso/process.h"

namespace vantra::net {
namespace {

// Each test runs in its own network namespace from NetnsTest. The links it creates are recorded in
// `links` so TearDown can delete them again.
class WGTest : public testing::NetnsTest {
  protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // The variable lets AddWireGuardLink fall back to starting wireguard-go when the kernel
        // refuses the WireGuard link kind. Where the kernel supports WireGuard, it is never
        // consulted.
        setenv("VANTRA_WG_USERSPACE", "wireguard-go", 1);
        auto opened = OpenWGClient();
        ASSERT_TRUE(opened) << opened.error().message();
        client = *std::move(opened);
    }
    void TearDown() override {
        // A link that is already gone is skipped, so a test that deleted its own link does not
        // fail here.
        for (const std::string& name : links) {
            if (auto l = LinkByName(name)) {
                EXPECT_FALSE(DeleteLink(*l)) << name;
            }
        }
    }
    void CreateLink(const std::string& name) {
        orso::Error err = AddWireGuardLink(name);
        ASSERT_FALSE(err) << err.message();
        // The name is recorded only after creation succeeds, so TearDown never tries to delete a
        // link this fixture did not make.
        links.push_back(name);
    }
    WGDevice Get(const std::string& name) {
        auto dev = client->GetDevice(name);
        EXPECT_TRUE(dev) << dev.error().message();
        // On failure an empty device is returned, so the test's checks fail on its default values
        // instead of dereferencing an error.
        return dev ? *std::move(dev) : WGDevice{};
    }
    void Set(const std::string& name, const WGConfig& c) {
        orso::Error err = client->ConfigureDevice(name, c);
        ASSERT_FALSE(err) << err.message();
    }
    WGKey NewKey() {
        WGKey k;
        // Each 32-bit draw is truncated to one byte.
        for (auto& b : k) b = static_cast<uint8_t>(rng());
        return k;
    }
    // As wg genkey makes them: devices clamp what they are given.
    WGKey NewPrivateKey() {
        WGKey k = NewKey();
        // Clearing the low three bits of the first byte and fixing the top two bits of the last
        // (0xff becomes 0xf8 at the start and 0x7f at the end) makes the key already clamped. The
        // device then stores it unchanged, and the equality check against priv holds.
        k[0] &= 248;
        k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
        return k;
    }
    static Prefix cidr(const std::string& text) {
        auto p = ParseCIDR(text);
        EXPECT_TRUE(p) << text;
        return p ? *p : Prefix{};
    }
    static Endpoint endpoint(const char* ip, uint16_t port) {
        Endpoint e;
        auto parsed = ParseIP(ip);
        EXPECT_TRUE(parsed) << ip;
        if (parsed) e.ip = *parsed;
        e.port = port;
        return e;
    }
    // The allowed IPs of each peer, sorted, by public key: devices need not keep either order.
    static std::map<WGKey, std::vector<std::string>> allowed(const WGDevice& dev) {
        std::map<WGKey, std::vector<std::string>> out;
        for (const WGPeer& p : dev.peers) {
            auto& ips = out[p.public_key];
            for (const Prefix& ip : p.allowed_ips) ips.push_back(ip.String());
            std::sort(ips.begin(), ips.end());
        }
        return out;
    }
    // Linear search; returns nullptr when no peer has the key.
    static const WGPeer* find(const WGDevice& dev, const WGKey& key) {
        for (const WGPeer& p : dev.peers)
            if (p.public_key == key) return &p;
        return nullptr;
    }

    std::unique_ptr<WGClient> client;
    std::vector<std::string> links;
    // Seeded from random_device, so each run uses different keys.
    std::mt19937 rng{std::random_device{}()};
};

TEST_F(WGTest, SetAndGetRoundTrip) {
    CreateLink("wgt0");
    WGKey priv = NewPrivateKey(), a = NewKey(), b = NewKey(), c = NewKey(), psk = NewKey();
    WGConfig cfg;
    cfg.private_key = priv;
    cfg.listen_port = 51820;
    cfg.fwmark = 0x1cb;
    WGPeerConfig pa;
    pa.public_key = a;
    pa.preshared_key = psk;
    pa.endpoint = endpoint("192.0.2.1", 51820);
    pa.keepalive = 25;
    pa.replace_allowed_ips = true;
    pa.allowed_ips = {cidr("10.1.0.0/24"), cidr("10.2.0.0/16")};
    WGPeerConfig pb;
    pb.public_key = b;
    pb.endpoint = endpoint("2001:db8::1", 51821);
    pb.replace_allowed_ips = true;
    pb.allowed_ips = {cidr("2001:db8:100::/64"), cidr("10.3.0.1/32")};
    // A peer with nothing but a key, for checking the defaults read back for the fields left out.
    WGPeerConfig pc;
    pc.public_key = c;
    cfg.peers = {pa, pb, pc};
    Set("wgt0", cfg);

    WGDevice dev = Get("wgt0");
    EXPECT_EQ(dev.name, "wgt0");
    EXPECT_EQ(dev.private_key, priv);
    EXPECT_EQ(dev.public_key, PublicKeyOf(priv));
    EXPECT_EQ(dev.listen_port, 51820);
    EXPECT_EQ(dev.fwmark, 0x1cbu);
    ASSERT_EQ(dev.peers.size(), 3u);
    const WGPeer* ga = find(dev, a);
    const WGPeer* gb = find(dev, b);
    const WGPeer* gc = find(dev, c);
    ASSERT_TRUE(ga && gb && gc);
    EXPECT_EQ(ga->preshared_key, psk);
    EXPECT_EQ(ga->endpoint, pa.endpoint);
    EXPECT_EQ(ga->keepalive, 25);
    EXPECT_EQ(gb->preshared_key, WGKey{});
    EXPECT_EQ(gb->endpoint, pb.endpoint);
    EXPECT_EQ(gb->keepalive, 0);
    EXPECT_FALSE(gc->endpoint);
    // A peer that has never completed a handshake reads back with a zero epoch time.
    EXPECT_EQ(gc->last_handshake.time_since_epoch().count(), 0);
    auto ips = allowed(dev);
    EXPECT_EQ(ips[a], (std::vector<std::string>{"10.1.0.0/24", "10.2.0.0/16"}));
    EXPECT_EQ(ips[b], (std::vector<std::string>{"10.3.0.1/32", "2001:db8:100::/64"}));
    EXPECT_TRUE(ips[c].empty());

    // wg(8) reads the same device independently of our decoder.
    std::string dump;
    ASSERT_TRUE(orso::run_program({"wg", "show", "wgt0", "dump"}, dump).ok()) << dump;
    // The interface line of the dump must end with the public key, the port and the mark in
    // hexadecimal, which checks that 0x1cb reached the device as that number.
    EXPECT_NE(dump.find(KeyString(PublicKeyOf(priv)) + "\t51820\t0x1cb\n"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find(KeyString(a) + "\t" + KeyString(psk) + "\t192.0.2.1:51820\t"),
              std::string::npos)
        << dump;
    // A peer without a preshared key shows "(none)", and an IPv6 endpoint is shown in brackets.
    EXPECT_NE(dump.find(KeyString(b) + "\t(none)\t[2001:db8::1]:51821\t"), std::string::npos)
        << dump;
}

// Each configuration after the first carries only what it changes. The private key and the other
// peer are left out and must survive on the device.
TEST_F(WGTest, UpdatesRemovalsAndReplacement) {
    CreateLink("wgt1");
    WGKey a = NewKey(), b = NewKey();
    auto peer = [](const WGKey& key, std::vector<Prefix> ips, bool replace) {
        WGPeerConfig p;
        p.public_key = key;
        p.allowed_ips = std::move(ips);
        p.replace_allowed_ips = replace;
        return p;
    };
    WGConfig first;
    first.private_key = NewPrivateKey();
    // A non-zero mark is set here so that the explicit 0 sent later can be seen to clear it.
    first.fwmark = 7;
    first.peers = {peer(a, {cidr("10.0.1.0/24")}, true), peer(b, {cidr("10.0.2.0/24")}, true)};
    Set("wgt1", first);

    WGConfig add;  // without the replace flag the list grows
    add.peers = {peer(a, {cidr("10.0.3.0/24")}, false)};
    Set("wgt1", add);
    EXPECT_EQ(allowed(Get("wgt1"))[a], (std::vector<std::string>{"10.0.1.0/24", "10.0.3.0/24"}));

    WGConfig replace;
    replace.peers = {peer(a, {cidr("10.0.4.0/24")}, true)};
    Set("wgt1", replace);
    EXPECT_EQ(allowed(Get("wgt1"))[a], (std::vector<std::string>{"10.0.4.0/24"}));

    WGConfig remove;
    // The removed peer gets no allowed IPs, since nothing but the removal would be sent for it
    // anyway.
    WGPeerConfig gone = peer(b, {}, false);
    gone.remove = true;
    remove.peers = {gone};
    remove.fwmark = 0;  // clears the mark
    Set("wgt1", remove);
    WGDevice dev = Get("wgt1");
    EXPECT_FALSE(find(dev, b));
    EXPECT_TRUE(find(dev, a));
    EXPECT_EQ(dev.fwmark, 0u);
}

// More peers, and more allowed IPs on one peer, than one kernel message holds.
TEST_F(WGTest, ThousandsOfPeers) {
    CreateLink("wgt2");
    WGConfig cfg;
    cfg.private_key = NewPrivateKey();
    std::map<WGKey, std::vector<std::string>> want;
    for (int i = 0; i < 2000; ++i) {
        WGPeerConfig p;
        p.public_key = NewKey();
        p.replace_allowed_ips = true;
        std::string ip = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
        p.allowed_ips = {cidr(ip)};
        want[p.public_key] = {ip};
        cfg.peers.push_back(p);
    }
    WGPeerConfig big;
    big.public_key = NewKey();
    big.replace_allowed_ips = true;
    for (int i = 0; i < 1000; ++i) {
        std::string ip =
            "172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0/24";
        big.allowed_ips.push_back(cidr(ip));
        want[big.public_key].push_back(ip);
    }
    // allowed() returns each peer's list sorted, so the expected list is sorted to match.
    std::sort(want[big.public_key].begin(), want[big.public_key].end());
    cfg.peers.push_back(big);
    Set("wgt2", cfg);

    WGDevice dev = Get("wgt2");
    EXPECT_EQ(dev.peers.size(), 2001u);
    // Comparing whole maps also catches extra peers and peers whose lists were cut short.
    EXPECT_TRUE(allowed(dev) == want);
}

TEST_F(WGTest, MissingDevice) {
    // A missing device gives ENODEV on both the get and the set path.
    orso::Error err = client->GetDevice("wgnone0").error();
    EXPECT_TRUE(err.is_errno(ENODEV)) << err.message();
    err = client->ConfigureDevice("wgnone0", WGConfig{});
    EXPECT_TRUE(err.is_errno(ENODEV)) << err.message();
    // A malformed name fails as EINVAL instead of being looked up.
    EXPECT_TRUE(client->GetDevice("../x").error().is_errno(EINVAL));
}

}  // namespace
}  // namespace vantra::net
