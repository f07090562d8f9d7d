/*
 * Checks key text and key math plus endpoint text: the base64 round trip and each parse error
 * message, the public key derived from a private key, and the host:port form of IPv4 and bracketed
 * IPv6 endpoints.
 */
#include <gtest/gtest.h>

#include "net/wgtypes.h"

namespace vantra::net {
namespace {

// Takes two hex digits per byte for as many bytes as a key holds, so the string needs at least
// twice that many digits.
WGKey fromHex(const char* hex) {
    WGKey k{};
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return k;
}

TEST(WGKey, Base64RoundTripAndErrors) {
    WGKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    std::string text = KeyString(key);
    // Base64 of 32 bytes is 11 groups of four characters, 44, the last being one '=' of padding.
    EXPECT_EQ(text.size(), 44u);
    auto back = ParseKey(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, key);

    EXPECT_EQ(ParseKey("not a key").error().message(), "illegal base64 data at input byte 3");
    // "AAAA" is valid base64 but decodes to only 3 bytes, so the size error is the one reported.
    EXPECT_EQ(ParseKey("AAAA").error().message(), "incorrect key size: 3");
    EXPECT_EQ(ParseKey(text.substr(0, 43)).error().message(),
              "illegal base64 data at input byte 43");
    EXPECT_EQ(ParseKey("").error().message(), "incorrect key size: 0");
}

// RFC 7748 section 6.1: Alice's key pair.
TEST(WGKey, PublicKeyOfPrivateKey) {
    WGKey priv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    WGKey pub = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(PublicKeyOf(priv), pub);
}

TEST(Endpoint, TextForms) {
    auto v4ip = ParseIP("192.0.2.1");
    ASSERT_TRUE(v4ip);
    Endpoint v4;
    v4.ip = *v4ip;
    v4.port = 51820;
    EXPECT_EQ(v4.String(), "192.0.2.1:51820");
    auto v6ip = ParseIP("2001:db8::1");
    ASSERT_TRUE(v6ip);
    Endpoint v6;
    v6.ip = *v6ip;
    v6.port = 1;
    EXPECT_EQ(v6.String(), "[2001:db8::1]:1");
}

}  // namespace
}  // namespace vantra::net
