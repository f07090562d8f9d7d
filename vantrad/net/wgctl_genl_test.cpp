// Generic netlink coding of WireGuard requests and answers.
#include <linux/genetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "wgctl_genl.h"

namespace vantra::net {
namespace {

// Family id passed to BuildSetDevice; decode expects it back as nlmsg_type.
constexpr uint16_t kFamily = 0x1d;

// On bad text it records a failure and returns an empty Prefix, so the test can go on.
Prefix cidr(const std::string& text) {
    auto p = ParseCIDR(text);
    EXPECT_TRUE(p) << text;
    return p ? *p : Prefix{};
}

// Keys differ by n: n's four bytes, low byte first, then zeros and a fixed last byte. keyOf(2)
// starts 02 00 00 00.
WGKey keyOf(uint32_t n) {
    WGKey k{};
    for (size_t i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
    k[31] = 0x42;
    return k;
}

// What one SET_DEVICE message says, read back with the same attribute layout the kernel uses.
struct SetPeer {
    WGKey key{};
    uint32_t flags = 0;
    // Presence only: decode records whether each optional attribute was written, not its value.
    bool has_psk = false, has_endpoint = false, has_keepalive = false;
    // Allowed IPs as prefix text, in message order.
    std::vector<std::string> ips;
};
// flags is the device-level flags attribute, 0 when absent.
struct SetMessage {
    std::string name;
    bool has_private_key = false, has_port = false, has_fwmark = false;
    uint32_t flags = 0;
    std::vector<SetPeer> peers;
};

// Also checks the promises made for each message: addressed to kFamily, no larger than
// kMessageSize, command WG_CMD_SET_DEVICE. Peers are kept per message, so a split peer shows up
// once in each message it spans.
SetMessage decode(const Message& msg) {
    const nlmsghdr* hdr = msg.hdr();
    EXPECT_EQ(hdr->nlmsg_type, kFamily);
    EXPECT_LE(hdr->nlmsg_len, kMessageSize);
    auto* genl = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(hdr));
    EXPECT_EQ(genl->cmd, WG_CMD_SET_DEVICE);
    auto a = ParseAttrs(hdr, sizeof(genlmsghdr), WGDEVICE_A_MAX);
    SetMessage m;
    m.name = a[WGDEVICE_A_IFNAME] ? mnl_attr_get_str(a[WGDEVICE_A_IFNAME]) : "";
    m.has_private_key = a[WGDEVICE_A_PRIVATE_KEY];
    m.has_port = a[WGDEVICE_A_LISTEN_PORT];
    m.has_fwmark = a[WGDEVICE_A_FWMARK];
    m.flags = AttrGet<uint32_t>(a[WGDEVICE_A_FLAGS]).value_or(0);
    if (!a[WGDEVICE_A_PEERS]) return m;
    ForEachNested(a[WGDEVICE_A_PEERS], [&](const nlattr* p) {
        auto pa = ParseNested(p, WGPEER_A_MAX);
        SetPeer peer;
        // The public key is read without a check: putPeer writes it first in every peer part.
        std::memcpy(peer.key.data(), mnl_attr_get_payload(pa[WGPEER_A_PUBLIC_KEY]), 32);
        peer.flags = AttrGet<uint32_t>(pa[WGPEER_A_FLAGS]).value_or(0);
        peer.has_psk = pa[WGPEER_A_PRESHARED_KEY];
        peer.has_endpoint = pa[WGPEER_A_ENDPOINT];
        peer.has_keepalive = pa[WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL];
        if (pa[WGPEER_A_ALLOWEDIPS]) {
            ForEachNested(pa[WGPEER_A_ALLOWEDIPS], [&](const nlattr* ip) {
                auto ia = ParseNested(ip, WGALLOWEDIP_A_MAX);
                int family = *AttrGet<uint16_t>(ia[WGALLOWEDIP_A_FAMILY]);
                Prefix pr{AttrIP(ia[WGALLOWEDIP_A_IPADDR], family),
                          *AttrGet<uint8_t>(ia[WGALLOWEDIP_A_CIDR_MASK])};
                peer.ips.push_back(pr.String());
            });
        }
        m.peers.push_back(peer);
    });
    return m;
}

// Everything fits in one message: the device fields, a peer with the replace flag and every
// optional field, and a removed peer that carries only its flag.
TEST(BuildSetDevice, OneMessageWithEveryField) {
    WGConfig c;
    c.private_key = keyOf(1);
    c.listen_port = 51820;
    c.fwmark = 0;  // present: clears the mark
    WGPeerConfig p;
    p.public_key = keyOf(2);
    p.preshared_key = keyOf(3);
    auto ip = ParseIP("192.0.2.1");
    ASSERT_TRUE(ip);
    p.endpoint = Endpoint{};
    p.endpoint->ip = *ip;
    p.endpoint->port = 51821;
    p.keepalive = 25;
    p.replace_allowed_ips = true;
    p.allowed_ips = {cidr("10.1.2.0/24"), cidr("2001:db8::/32")};
    WGPeerConfig gone;
    gone.public_key = keyOf(4);
    gone.remove = true;
    c.peers = {p, gone};

    std::vector<Message> msgs = BuildSetDevice(kFamily, "wg0", c);
    ASSERT_EQ(msgs.size(), 1u);
    SetMessage m = decode(msgs[0]);
    EXPECT_EQ(m.name, "wg0");
    EXPECT_TRUE(m.has_private_key && m.has_port && m.has_fwmark);
    // BuildSetDevice never writes a device-level flags attribute.
    EXPECT_EQ(m.flags, 0u);
    ASSERT_EQ(m.peers.size(), 2u);
    EXPECT_EQ(m.peers[0].key, keyOf(2));
    EXPECT_EQ(m.peers[0].flags, WGPEER_F_REPLACE_ALLOWEDIPS);
    EXPECT_TRUE(m.peers[0].has_psk && m.peers[0].has_endpoint && m.peers[0].has_keepalive);
    EXPECT_EQ(m.peers[0].ips, (std::vector<std::string>{"10.1.2.0/24", "2001:db8::/32"}));
    // gone has no replace_allowed_ips, so its flags are the remove flag alone.
    EXPECT_EQ(m.peers[1].flags, WGPEER_F_REMOVE_ME);

    // An empty config still gives one message, because BuildSetDevice's do-while runs once, with
    // only the name in it.
    SetMessage bare = decode(BuildSetDevice(kFamily, "wg0", WGConfig{})[0]);
    EXPECT_FALSE(bare.has_private_key || bare.has_port || bare.has_fwmark);
    EXPECT_EQ(bare.flags, 0u);
    EXPECT_TRUE(bare.peers.empty());
}

// Thousands of peers: several messages, each within the size, device fields in the first only,
// every peer exactly once and in order.
TEST(BuildSetDevice, ManyPeersAreSplit) {
    WGConfig c;
    c.private_key = keyOf(0);
    for (uint32_t i = 1; i <= 2000; ++i) {
        WGPeerConfig p;
        p.public_key = keyOf(i);
        p.replace_allowed_ips = true;
        p.allowed_ips = {
            cidr("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24")};
        c.peers.push_back(p);
    }
    std::vector<Message> msgs = BuildSetDevice(kFamily, "wg0", c);
    // The exact count depends on kMessageSize; only a lower bound is checked.
    ASSERT_GT(msgs.size(), 10u);
    std::vector<SetPeer> all;
    for (size_t i = 0; i < msgs.size(); ++i) {
        SetMessage m = decode(msgs[i]);
        EXPECT_EQ(m.name, "wg0");
        EXPECT_EQ(m.has_private_key, i == 0);
        // A peer that does not fit is cancelled and opens the next message, so no message carries
        // an empty peer list.
        EXPECT_FALSE(m.peers.empty());
        all.insert(all.end(), m.peers.begin(), m.peers.end());
    }
    ASSERT_EQ(all.size(), 2000u);
    for (uint32_t i = 0; i < 2000; ++i) {
        EXPECT_EQ(all[i].key, keyOf(i + 1));
        // A peer with a single prefix is never split, so each one keeps its replace flag.
        EXPECT_EQ(all[i].flags, WGPEER_F_REPLACE_ALLOWEDIPS);
        ASSERT_EQ(all[i].ips.size(), 1u);
    }
}

// One peer with more allowed IPs than a message holds: it continues in the next messages, whose
// parts add (no replace flag, no endpoint again), and nothing is lost or repeated.
TEST(BuildSetDevice, OnePeerWithManyAllowedIPs) {
    WGConfig c;
    WGPeerConfig first;
    first.public_key = keyOf(1);
    first.allowed_ips = {cidr("192.0.2.0/24")};
    WGPeerConfig big;
    big.public_key = keyOf(2);
    // With remove false, any nonzero flags on a later part could only be a repeated replace flag,
    // which the check below would catch.
    big.remove = false;
    auto ip = ParseIP("198.51.100.1");
    ASSERT_TRUE(ip);
    big.endpoint = Endpoint{};
    big.endpoint->ip = *ip;
    big.replace_allowed_ips = true;
    std::vector<std::string> want;
    for (int i = 0; i < 1000; ++i) {
        want.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
        big.allowed_ips.push_back(cidr(want.back()));
    }
    WGPeerConfig last;
    last.public_key = keyOf(3);
    c.peers = {first, big, last};

    std::vector<Message> msgs = BuildSetDevice(kFamily, "wg0", c);
    ASSERT_GE(msgs.size(), 3u);
    std::vector<std::string> got;
    std::vector<WGKey> order;
    for (size_t i = 0; i < msgs.size(); ++i) {
        for (const SetPeer& p : decode(msgs[i]).peers) {
            // Consecutive parts of one peer count once, so the order of peers is checked whatever
            // the number of splits.
            if (order.empty() || order.back() != p.key) order.push_back(p.key);
            if (p.key != keyOf(2)) continue;
            // got is empty only while big's first part is read, and only that part may carry the
            // replace flag and endpoint.
            bool first_part = got.empty();
            EXPECT_EQ(p.flags, first_part ? uint32_t{WGPEER_F_REPLACE_ALLOWEDIPS} : 0u) << i;
            EXPECT_EQ(p.has_endpoint, first_part) << i;
            EXPECT_FALSE(p.ips.empty()) << i;
            got.insert(got.end(), p.ips.begin(), p.ips.end());
        }
    }
    // Joining the parts in message order must give back all 1000 prefixes: none lost at a split
    // point, none written twice.
    EXPECT_EQ(got, want);
    EXPECT_EQ(order, (std::vector<WGKey>{keyOf(1), keyOf(2), keyOf(3)}));
}

// A GET_DEVICE answer as the kernel lays it out, over two messages with the second peer's
// allowed IPs continued in the second one.
TEST(ParseDeviceMessage, MergesAPeerContinuedAcrossMessages) {
    // One dump message. Device fields are in both, and peer 2 is split: its endpoint and counters
    // are only in the first part. Peer 1 has no endpoint, and peer 3 has no allowed IPs.
    auto answer = [](bool first) {
        Message m(kFamily, NLM_F_MULTI);
        m.Extra<genlmsghdr>()->cmd = WG_CMD_GET_DEVICE;
        nlmsghdr* h = m.hdr();
        mnl_attr_put_u32(h, WGDEVICE_A_IFINDEX, 5);
        mnl_attr_put_strz(h, WGDEVICE_A_IFNAME, "wg0");
        WGKey priv = keyOf(7), pub = keyOf(8);
        mnl_attr_put(h, WGDEVICE_A_PRIVATE_KEY, 32, priv.data());
        mnl_attr_put(h, WGDEVICE_A_PUBLIC_KEY, 32, pub.data());
        mnl_attr_put_u16(h, WGDEVICE_A_LISTEN_PORT, 51820);
        mnl_attr_put_u32(h, WGDEVICE_A_FWMARK, 0x1cb);
        nlattr* peers = mnl_attr_nest_start(h, WGDEVICE_A_PEERS);
        auto peer = [&](uint32_t n, const std::vector<std::string>& ips, bool details) {
            nlattr* p = mnl_attr_nest_start(h, 0);
            WGKey k = keyOf(n);
            mnl_attr_put(h, WGPEER_A_PUBLIC_KEY, 32, k.data());
            if (details) {
                sockaddr_in6 sa{};
                sa.sin6_family = AF_INET6;
                sa.sin6_port = htons(51821);
                // Only bytes 0 and 15 of the address are set, so it prints as 2000::1.
                sa.sin6_addr.s6_addr[0] = 0x20;
                sa.sin6_addr.s6_addr[15] = 1;
                mnl_attr_put(h, WGPEER_A_ENDPOINT, sizeof sa, &sa);
                mnl_attr_put_u16(h, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
                __kernel_timespec ts{1700000000, 5};
                mnl_attr_put(h, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof ts, &ts);
                mnl_attr_put_u64(h, WGPEER_A_RX_BYTES, 1ull << 40);
                mnl_attr_put_u64(h, WGPEER_A_TX_BYTES, 3);
            }
            nlattr* list = mnl_attr_nest_start(h, WGPEER_A_ALLOWEDIPS);
            for (const auto& text : ips) {
                Prefix pr = cidr(text);
                nlattr* one = mnl_attr_nest_start(h, 0);
                mnl_attr_put_u16(h, WGALLOWEDIP_A_FAMILY, static_cast<uint16_t>(pr.addr.family));
                mnl_attr_put(h, WGALLOWEDIP_A_IPADDR, pr.addr.size(), pr.addr.bytes.data());
                mnl_attr_put_u8(h, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(pr.len));
                mnl_attr_nest_end(h, one);
            }
            mnl_attr_nest_end(h, list);
            mnl_attr_nest_end(h, p);
        };
        if (first) {
            peer(1, {"10.0.0.0/8"}, false);
            peer(2, {"192.0.2.0/24", "2001:db8::/32"}, true);
        } else {
            peer(2, {"198.51.100.0/24"}, false);
            peer(3, {}, false);
        }
        mnl_attr_nest_end(h, peers);
        return m;
    };
    WGDevice dev;
    // Both messages go into one WGDevice, the way GetDevice's callback feeds a dump.
    ParseDeviceMessage(answer(true).hdr(), dev);
    ParseDeviceMessage(answer(false).hdr(), dev);
    EXPECT_EQ(dev.name, "wg0");
    EXPECT_EQ(dev.private_key, keyOf(7));
    EXPECT_EQ(dev.public_key, keyOf(8));
    EXPECT_EQ(dev.listen_port, 51820);
    EXPECT_EQ(dev.fwmark, 0x1cbu);
    // Three peers, not four: the second message's first peer has the same key as the last peer
    // read, so it merges.
    ASSERT_EQ(dev.peers.size(), 3u);
    const WGPeer& p = dev.peers[1];
    EXPECT_EQ(p.public_key, keyOf(2));
    ASSERT_TRUE(p.endpoint);
    EXPECT_EQ(p.endpoint->String(), "[2000::1]:51821");
    // These come from the first part; the second part has none of them, and parsePeer only
    // overwrites fields that are present.
    EXPECT_EQ(p.keepalive, 25);
    EXPECT_EQ(p.last_handshake.time_since_epoch(),
              std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
    EXPECT_EQ(p.rx_bytes, 1ull << 40);
    EXPECT_EQ(p.tx_bytes, 3u);
    std::vector<std::string> ips;
    for (const Prefix& pr : p.allowed_ips) ips.push_back(pr.String());
    // In arrival order: the first part's two prefixes, then the continued one.
    EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32", "198.51.100.0/24"}));
    EXPECT_EQ(dev.peers[0].allowed_ips.size(), 1u);
    EXPECT_FALSE(dev.peers[0].endpoint);
    EXPECT_TRUE(dev.peers[2].allowed_ips.empty());
}

// A WG_CMD_GET_DEVICE answer of Debian's 6.1 kernel (captured in the VM test's machine) for a
// device with private key 01..20 (clamped), port 51820, mark 0x1cb and two peers: a0..bf with
// preshared key 10..2f, endpoint 192.0.2.1:51821, keepalive 25 and two allowed IPs; c0..df
// with endpoint [2001:db8::1]:7.
const char* kKernelDevice =
    "0c020000200002002c19236b50dca08b00010000060006006cca000008000700cb0100000800010002000000080002"
    "00"
    "77673000240003000002030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f602400040007a37c"
    "bc"
    "142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c90010880e400008024000100a0a1a2a3a4a5a6"
    "a7"
    "a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf24000200101112131415161718191a1b1c1d1e1f202122"
    "23"
    "2425262728292a2b2c2d2e2f140006000000000000000000000000000000000006000500190000000c000800000000"
    "00"
    "000000000c000700000000000000000008000a0001000000140004000200ca6dc00002010000000000000000480009"
    "80"
    "1c00008005000300180000000600010002000000080002000a010200280000800500030020000000060001000a0000"
    "00"
    "1400020020010db8000000000000000000000000a800008024000100c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2"
    "d3"
    "d4d5d6d7d8d9dadbdcdddedf2400020000000000000000000000000000000000000000000000000000000000000000"
    "00"
    "140006000000000000000000000000000000000006000500000000000c00080000000000000000000c000700000000"
    "00"
    "0000000008000a0001000000200004000a0000070000000020010db800000000000000000000000100000000";

// The bytes are unpacked into uint32_t storage so the nlmsghdr cast reads aligned memory; the
// spare word covers a string whose length is not a multiple of 8 digits.
TEST(ParseDeviceMessage, KernelAnswer) {
    std::string hex = kKernelDevice;
    std::vector<uint32_t> words(hex.size() / 8 + 1);
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    for (size_t i = 0; i < hex.size() / 2; ++i)
        bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    WGDevice dev;
    ParseDeviceMessage(reinterpret_cast<const nlmsghdr*>(words.data()), dev);

    auto seq = [](uint8_t first) {
        WGKey k;
        for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
        return k;
    };
    // Curve25519 clamping: byte 0 = 1 & 248 = 0 and byte 31 = (32 & 127) | 64 = 96, starting from
    // seq(1).
    WGKey priv = seq(1);
    priv[0] &= 248;
    priv[31] = static_cast<uint8_t>((priv[31] & 127) | 64);
    EXPECT_EQ(dev.name, "wg0");
    EXPECT_EQ(dev.private_key, priv);
    // Compared with PublicKeyOf, so the kernel's public key must match the one derived locally.
    EXPECT_EQ(dev.public_key, PublicKeyOf(priv));
    EXPECT_EQ(dev.listen_port, 51820);
    EXPECT_EQ(dev.fwmark, 0x1cbu);
    ASSERT_EQ(dev.peers.size(), 2u);
    const WGPeer& a = dev.peers[0];
    EXPECT_EQ(a.public_key, seq(0xa0));
    EXPECT_EQ(a.preshared_key, seq(0x10));
    ASSERT_TRUE(a.endpoint);
    EXPECT_EQ(a.endpoint->String(), "192.0.2.1:51821");
    EXPECT_EQ(a.keepalive, 25);
    std::vector<std::string> ips;
    for (const Prefix& p : a.allowed_ips) ips.push_back(p.String());
    // Sorted first, so the check does not depend on the order in which allowed IPs come back.
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<std::string>{"10.1.2.0/24", "2001:db8::/32"}));
    const WGPeer& b = dev.peers[1];
    EXPECT_EQ(b.public_key, seq(0xc0));
    EXPECT_EQ(b.preshared_key, WGKey{});
    EXPECT_EQ(b.endpoint->String(), "[2001:db8::1]:7");
    EXPECT_TRUE(b.allowed_ips.empty());
    EXPECT_EQ(b.last_handshake.time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace vantra::net
