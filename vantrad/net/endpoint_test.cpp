// Endpoint texts: literals, brackets, ports and the resolver.
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantra::net {
namespace {

TEST(ParseEndpoint, Table) {
    struct Case {
        const char* text;
        const char* want;   // the endpoint's text when it parses
        const char* error;  // the whole error text otherwise
    };
    const Case cases[] = {
        {"192.0.2.1:51820", "192.0.2.1:51820", nullptr},
        {"[2001:db8::1]:51820", "[2001:db8::1]:51820", nullptr},
        {"[192.0.2.7]:1", "192.0.2.7:1", nullptr},
        {"198.51.100.2:65535", "198.51.100.2:65535", nullptr},
        {"198.51.100.2:00080", "198.51.100.2:80", nullptr},
        {"198.51.100.2:0000000443", "198.51.100.2:443", nullptr},
        {"192.0.2.1", nullptr,
         "endpoint \"192.0.2.1\": address 192.0.2.1: missing port in address"},
        {"2001:db8::1:51820", nullptr,
         "endpoint \"2001:db8::1:51820\": address 2001:db8::1:51820: too many colons in address"},
        {"[2001:db8::1]", nullptr,
         "endpoint \"[2001:db8::1]\": address [2001:db8::1]: missing port in address"},
        {"[2001:db8::1:51820", nullptr,
         "endpoint \"[2001:db8::1:51820\": address [2001:db8::1:51820: missing ']' in address"},
        {"[2001:db8::1]x:1", nullptr,
         "endpoint \"[2001:db8::1]x:1\": address [2001:db8::1]x:1: missing port in address"},
        {"a]b:1", nullptr, "endpoint \"a]b:1\": address a]b:1: unexpected ']' in address"},
        {"a[b:1", nullptr, "endpoint \"a[b:1\": address a[b:1: unexpected '[' in address"},
        {"192.0.2.1:0", nullptr, "endpoint \"192.0.2.1:0\": invalid port"},
        {"192.0.2.1:000", nullptr, "endpoint \"192.0.2.1:000\": invalid port"},
        {"192.0.2.1:65536", nullptr, "endpoint \"192.0.2.1:65536\": invalid port"},
        {"192.0.2.1:", nullptr, "endpoint \"192.0.2.1:\": invalid port"},
        {"192.0.2.1:+80", nullptr, "endpoint \"192.0.2.1:+80\": invalid port"},
        {"192.0.2.1:http", nullptr, "endpoint \"192.0.2.1:http\": invalid port"},
        {"[2001:db8::1]:99999999", nullptr, "endpoint \"[2001:db8::1]:99999999\": invalid port"},
        // The port is refused before the name is looked up.
        {"unresolvable.invalid:0", nullptr, "endpoint \"unresolvable.invalid:0\": invalid port"},
    };
    // A case meant to parse that fails ends the whole test (ASSERT) and prints the text and error;
    // a wrong error text only marks that case.
    for (const Case& c : cases) {
        auto ep = parseEndpoint(c.text);
        if (c.want) {
            ASSERT_TRUE(ep) << c.text << ": " << ep.error().message();
            EXPECT_EQ(ep->String(), c.want) << c.text;
        } else {
            EXPECT_EQ(ep.error().message(), c.error) << c.text;
        }
    }
}

// Brackets give an AF_INET6 address, and the port is held as a number: "[::1]:7" yields AF_INET6
// and 7.
TEST(ParseEndpoint, IPv6LiteralIsIPv6) {
    auto ep = parseEndpoint("[::1]:7");
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->ip.family, AF_INET6);
    EXPECT_EQ(ep->port, 7);
}

// Names go to the system resolver (localhost from /etc/hosts: no network needed).
TEST(ParseEndpoint, NamesAreResolved) {
    auto ep = parseEndpoint("localhost:51820");
    ASSERT_TRUE(ep) << ep.error().message();
    // Either loopback text is accepted, since the resolver may answer with either family first.
    EXPECT_TRUE(ep->String() == "127.0.0.1:51820" || ep->String() == "[::1]:51820")
        << ep->String();

    // The failed lookup is timed to bound the resolver's wait: the 3 seconds it is given plus half
    // a second of margin.
    auto start = std::chrono::steady_clock::now();
    auto unknown = parseEndpoint("no-such-host.invalid:51820");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(unknown);
    const orso::Error& err = unknown.error();
    // Only the prefix is fixed; the rest is the resolver's own reason, which can differ from host
    // to host.
    EXPECT_TRUE(err.message().starts_with("resolve \"no-such-host.invalid\": ")) << err.message();
    EXPECT_LT(took, std::chrono::milliseconds(3500)) << "the resolver is given 3 seconds";
}

}  // namespace
}  // namespace vantra::net
