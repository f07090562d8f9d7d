/*
 * Parameterised tests for ParseUrl. The accepted table checks each parsed field and the String and
 * HostHeader output. The refused table checks that the error contains the given reason and starts
 * with the quoted input.
 */
#include "socketio_client/url.h"

#include <gtest/gtest.h>

namespace vantra::socketio_client {
namespace {

// Expected values for one accepted URL: the parsed fields, then the String output (normalised) and
// the HostHeader output.
struct UrlCase {
    const char* text;
    bool secure;
    const char* host;
    int port;
    const char* authority;
    const char* query;
    const char* normalised;
    const char* host_header;
};

class ParsesUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ParsesUrl, Fields) {
    const auto& c = GetParam();
    const auto parsed = ParseUrl(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const Url& url = *parsed;
    EXPECT_EQ(url.secure, c.secure);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.authority, c.authority);
    EXPECT_EQ(url.query, c.query);
    EXPECT_EQ(url.String(), c.normalised);
    EXPECT_EQ(url.HostHeader(), c.host_header);
}

// The second row covers trimming, a lower-cased host beside the authority kept in its original
// case, and a path and fragment that are dropped. The IPv6 rows show brackets that are removed
// from host and restored in the output. Default ports are left out of the Host header.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsesUrl,
    testing::Values(UrlCase{"ws://ctl.example", false, "ctl.example", 80, "ctl.example", "",
                            "ws://ctl.example:80/", "ctl.example"},
                    UrlCase{"  https://CTL.Example:8443/ignored/path?x=1#frag \n", true,
                            "ctl.example", 8443, "CTL.Example:8443", "x=1",
                            "https://ctl.example:8443/?x=1", "ctl.example:8443"},
                    UrlCase{"wss://10.0.0.1", true, "10.0.0.1", 443, "10.0.0.1", "",
                            "wss://10.0.0.1:443/", "10.0.0.1"},
                    UrlCase{"WSS://10.0.0.1:443", true, "10.0.0.1", 443, "10.0.0.1:443", "",
                            "wss://10.0.0.1:443/", "10.0.0.1"},
                    UrlCase{"http://[::1]:3000", false, "::1", 3000, "[::1]:3000", "",
                            "http://[::1]:3000/", "[::1]:3000"},
                    UrlCase{"https://[FE80::1]", true, "fe80::1", 443, "[FE80::1]", "",
                            "https://[fe80::1]:443/", "[fe80::1]"},
                    UrlCase{"ws://h:", false, "h", 80, "h:", "", "ws://h:80/", "h"},
                    UrlCase{"ws://h?a=b", false, "h", 80, "h", "a=b", "ws://h:80/?a=b", "h"}));

class RefusesUrl : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(RefusesUrl, WithReason) {
    const auto parsed = ParseUrl(GetParam().first);
    ASSERT_FALSE(parsed);
    const orso::Error& error = parsed.error();
    EXPECT_NE(error.message().find(GetParam().second), std::string::npos) << error.message();
    // rfind with position 0 only matches at the start, so this is a starts-with test for the
    // quoted input.
    EXPECT_EQ(error.message().rfind("parse \"", 0), 0u) << error.message();
}

// Reasons are matched as substrings, so "after ']'" matches the full "invalid character after ']'
// in host".
INSTANTIATE_TEST_SUITE_P(
    Table, RefusesUrl,
    testing::Values(std::pair{"", "missing scheme"}, std::pair{"   ", "missing scheme"},
                    std::pair{"ctl.example:443", "missing scheme"},
                    std::pair{"ftp://ctl.example", "unsupported scheme \"ftp\""},
                    std::pair{"ws://", "missing host"}, std::pair{"ws://:80", "missing host"},
                    std::pair{"ws://h:65536", "invalid port"},
                    std::pair{"ws://h:8x", "invalid port"}, std::pair{"ws://a:b:c", "invalid port"},
                    std::pair{"ws://[::1", "missing ']'"}, std::pair{"ws://[zz]", "invalid IPv6"},
                    std::pair{"ws://[::1]x", "after ']'"},
                    std::pair{"ws://user:pw@h", "user information"},
                    std::pair{"ws://h%41", "invalid character in host"},
                    std::pair{"ws://a b", "invalid character in URL"}));

}  // namespace
}  // namespace vantra::socketio_client
