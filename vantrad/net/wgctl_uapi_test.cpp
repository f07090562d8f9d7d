// The control socket's text protocol, both ways.
#include <gtest/gtest.h>

#include <cerrno>

#include "net/wgctl_uapi.h"

namespace vantra::net {
namespace {

// Bytes count up from `first` and wrap modulo 256; filled(1) gives 01 through 20 in hex.
WGKey filled(uint8_t first) {
    WGKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
}

Prefix cidr(const char* text) {
    auto p = ParseCIDR(text);
    EXPECT_TRUE(p);
    return p ? *p : Prefix{};
}

// The hex spellings of filled(1), filled(0xa0) and filled(0x10), as hexKey writes them.
const char* kHex01 = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const char* kHexA0 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const char* kHex10 = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";

TEST(FormatSetRequest, EveryField) {
    WGConfig c;
    c.private_key = filled(1);
    c.listen_port = 51820;
    // Set in hexadecimal but sent in decimal, so the request carries fwmark=459.
    c.fwmark = 0x1cb;
    WGPeerConfig a;
    a.public_key = filled(0xa0);
    a.preshared_key = filled(0x10);
    auto ip = ParseIP("2001:db8::1");
    ASSERT_TRUE(ip);
    a.endpoint = Endpoint{};
    a.endpoint->ip = *ip;
    a.endpoint->port = 51821;
    a.keepalive = 25;
    a.replace_allowed_ips = true;
    a.allowed_ips = {cidr("10.1.2.0/24"), cidr("2001:db8:1::/64")};
    WGPeerConfig gone;
    gone.public_key = filled(0x10);
    gone.remove = true;
    gone.allowed_ips = {cidr("10.9.0.0/16")};  // nothing but the removal is sent for it
    c.peers = {a, gone};
    EXPECT_EQ(FormatSetRequest(c), std::string("set=1\n") + "private_key=" + kHex01 +
                                       "\n"
                                       "listen_port=51820\n"
                                       "fwmark=459\n"
                                       "public_key=" +
                                       kHexA0 +
                                       "\n"
                                       "preshared_key=" +
                                       kHex10 +
                                       "\n"
                                       "endpoint=[2001:db8::1]:51821\n"
                                       "persistent_keepalive_interval=25\n"
                                       "replace_allowed_ips=true\n"
                                       "allowed_ip=10.1.2.0/24\n"
                                       "allowed_ip=2001:db8:1::/64\n"
                                       "public_key=" +
                                       kHex10 +
                                       "\n"
                                       "remove=true\n"
                                       "\n");
    WGConfig clear;
    // An explicit zero is a value and is still sent, unlike a mark that was never set, as in the
    // empty config below.
    clear.fwmark = 0;
    EXPECT_EQ(FormatSetRequest(clear), "set=1\nfwmark=0\n\n");
    EXPECT_EQ(FormatSetRequest(WGConfig{}), "set=1\n\n");
}

TEST(ParseGetResponse, DeviceAndPeers) {
    std::string answer = std::string("private_key=") + kHex01 + "\n" +
                         "listen_port=51820\n"
                         "fwmark=459\n"
                         "public_key=" +
                         kHexA0 + "\n" + "preshared_key=" + kHex10 + "\n" +
                         "protocol_version=1\n"
                         "endpoint=[fe80::1%eth0]:51821\n"
                         "last_handshake_time_sec=1700000000\n"
                         "last_handshake_time_nsec=500\n"
                         "tx_bytes=1234\n"
                         "rx_bytes=99\n"
                         "persistent_keepalive_interval=25\n"
                         "allowed_ip=10.1.2.0/24\n"
                         "allowed_ip=2001:db8:1::/64\n"
                         "public_key=" +
                         kHex10 + "\n" + "preshared_key=" + std::string(64, '0') + "\n" +
                         "endpoint=192.0.2.1:7\n"
                         "errno=0\n\n";
    auto parsed = ParseGetResponse(answer);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const WGDevice& dev = *parsed;
    EXPECT_EQ(dev.private_key, filled(1));
    EXPECT_EQ(dev.public_key, PublicKeyOf(filled(1)));
    EXPECT_EQ(dev.listen_port, 51820);
    EXPECT_EQ(dev.fwmark, 459u);
    ASSERT_EQ(dev.peers.size(), 2u);
    const WGPeer& a = dev.peers[0];
    EXPECT_EQ(a.public_key, filled(0xa0));
    EXPECT_EQ(a.preshared_key, filled(0x10));
    ASSERT_TRUE(a.endpoint);
    EXPECT_EQ(a.endpoint->String(), "[fe80::1]:51821");
    EXPECT_EQ(a.last_handshake.time_since_epoch(),
              std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500));
    EXPECT_EQ(a.tx_bytes, 1234u);
    EXPECT_EQ(a.rx_bytes, 99u);
    EXPECT_EQ(a.keepalive, 25);
    ASSERT_EQ(a.allowed_ips.size(), 2u);
    EXPECT_EQ(a.allowed_ips[1].String(), "2001:db8:1::/64");
    const WGPeer& b = dev.peers[1];
    EXPECT_EQ(b.preshared_key, WGKey{});
    EXPECT_EQ(b.endpoint->String(), "192.0.2.1:7");
    // A peer with no allowed_ip lines ends with an empty list.
    EXPECT_TRUE(b.allowed_ips.empty());
    EXPECT_EQ(b.last_handshake.time_since_epoch().count(), 0);
}

TEST(ParseGetResponse, ErrorsAndBadAnswers) {
    struct Case {
        const char* answer;
        const char* error;
    };
    const Case cases[] = {
        {"errno=-22\n\n", "invalid argument"},
        {"errno=19\n\n", "no such device"},
        {"listen_port=70000\nerrno=0\n\n", "uapi: bad line \"listen_port=70000\""},
        {"private_key=abc\nerrno=0\n\n", "uapi: bad line \"private_key=abc\""},
        {"public_key=zz\nerrno=0\n\n", "uapi: bad line \"public_key=zz\""},
        {"garbage\nerrno=0\n\n", "uapi: bad line \"garbage\""},
        {"listen_port=1\n\n", "uapi: answer without errno"},
        {"errno=x\n\n", "uapi: bad errno \"x\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseGetResponse(c.answer).error().message(), c.error) << c.answer;
    }
    EXPECT_TRUE(ParseGetResponse("errno=-22\n\n").error().is_errno(EINVAL));
}

}  // namespace
}  // namespace vantra::net
