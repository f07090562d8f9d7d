// Which addresses BFD runs between.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address.h"

namespace vantra::bfd {
namespace {

// Prints an absent result as "none", so each table's expected value is a plain string.
std::string text(const std::optional<net::IP>& ip) {
    return ip ? ip->String() : "none";
}

TEST(FirstIPv4, Table) {
    struct Case {
        std::vector<std::string> addresses;
        std::string want;
    };
    const Case cases[] = {
        {{"10.9.0.1/24"}, "10.9.0.1"},
        {{"fd00::1/64", "10.9.0.7/16", "10.9.0.1/24"}, "10.9.0.7"},
        {{"bogus", "10.9.0.1", "10.9.0.300/24", "10.9.0.2/24"}, "10.9.0.2"},
        {{"::ffff:10.9.0.5/120"}, "10.9.0.5"},
        {{"fd00::1/64", "2001:db8::1/128"}, "none"},
        {{}, "none"},
    };
    for (const Case& c : cases) {
        std::optional<net::IP> got = firstIPv4(c.addresses);
        EXPECT_EQ(text(got), c.want) << testing::PrintToString(c.addresses);
        if (got) {
            // A mapped IPv6 input must still come back as an AF_INET address.
            EXPECT_EQ(got->family, AF_INET);
        }
    }
}

TEST(PeerIPv4Host, Table) {
    auto parsedLocal = net::ParseIP("10.9.0.1");
    ASSERT_TRUE(parsedLocal);
    const net::IP local = *parsedLocal;
    struct Case {
        std::vector<std::string> allowed;
        std::string want;
    };
    const Case cases[] = {
        {{"10.9.0.2/32", "192.168.50.0/24"}, "10.9.0.2"},
        {{"192.168.50.0/24", "10.9.0.3/32", "10.9.0.2/32"}, "10.9.0.3"},
        {{"10.9.0.1/32"}, "none"},
        {{"10.9.0.1/32", "10.9.0.4/32"}, "10.9.0.4"},
        {{"10.9.0.0/24", "0.0.0.0/0"}, "none"},
        {{"junk", "10.9.0.2", "10.9.0.5/32"}, "10.9.0.5"},
        {{"::ffff:10.9.0.2/128", "fd00::2/128"}, "none"},
        {{}, "none"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(peerIPv4Host(c.allowed, local)), c.want)
            << testing::PrintToString(c.allowed);
}

}  // namespace
}  // namespace vantra::bfd
