/*
 * Checks how CIDR and IP literals parse, print and mask. Each prefix prints as written, with its
 * host bits kept, and only Masked gives the network. Every refused text fails with the same
 * message naming it.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

namespace vantra::net {
namespace {

TEST(ParseCIDR, KeepsTheAddressAsWrittenAndMasksOnRequest) {
    struct Case {
        const char* text;
        const char* as_written;
        const char* network;
        int family;
    };
    const Case cases[] = {
        {"10.1.2.3/24", "10.1.2.3/24", "10.1.2.0/24", AF_INET},
        {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32", AF_INET},
        {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0", AF_INET},
        {"192.0.2.255/31", "192.0.2.255/31", "192.0.2.254/31", AF_INET},
        {"10.1.2.3/020", "10.1.2.3/20", "10.1.0.0/20", AF_INET},
        {"2001:DB8::1:2/64", "2001:db8::1:2/64", "2001:db8::/64", AF_INET6},
        {"2001:db8:ffff::/37", "2001:db8:ffff::/37", "2001:db8:f800::/37", AF_INET6},
        {"::/0", "::/0", "::/0", AF_INET6},
    };
    for (const Case& c : cases) {
        auto p = ParseCIDR(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->addr.family, c.family) << c.text;
        EXPECT_EQ(p->String(), c.as_written);
        EXPECT_EQ(p->Masked().String(), c.network);
    }
}

TEST(ParseCIDR, RefusesWhatIsNoPrefix) {
    for (const char* text :
         {"10.0.0.1", "10.0.0.1/", "10.0.0.1/33", "::1/129", "10.0.0/24", "10.0.0.1/-1",
          "10.0.0.1/ 8", "host/24", "010.0.0.1/8", "/24", "10.0.0.1/1000", ""}) {
        EXPECT_EQ(ParseCIDR(text).error().message(), std::string("invalid CIDR address: ") + text);
    }
}

TEST(ParseIP, LiteralsOnly) {
    auto ip = ParseIP("203.0.113.7");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->family, AF_INET);
    EXPECT_EQ(ip->size(), 4u);
    EXPECT_EQ(ip->bytes[0], 203);
    EXPECT_EQ(ip->bytes[3], 7);
    EXPECT_FALSE(ip->IsUnspecified());
    auto any = ParseIP("::");
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->IsUnspecified());
    EXPECT_EQ(any->String(), "::");
    EXPECT_EQ(ParseIP("example.org").error().message(), "invalid IP address: example.org");
    // Brackets belong to endpoints, not literals, so "[::1]" is refused.
    EXPECT_EQ(ParseIP("[::1]").error().message(), "invalid IP address: [::1]");
    EXPECT_EQ(IP{}.String(), "");
    // A default-built IP has no family: it prints empty and is not unspecified.
    EXPECT_FALSE(IP{}.IsUnspecified());
}

}  // namespace
}  // namespace vantra::net
