/*
 * Checks base64_encode and base64_decode against the RFC 4648 vectors, a round trip of all 256
 * byte values, and the error text and emptied output for malformed input; base64_decode returns an
 * Error that is empty on success.
 */
#include "orso/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// RFC 4648 section 10 test vectors, both ways.
TEST(Base64, RfcVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, coded] : cases) {
        EXPECT_EQ(orso::base64_encode(bytes(plain)), coded);
        std::vector<unsigned char> out;
        EXPECT_FALSE(orso::base64_decode(coded, out)) << coded;
        EXPECT_EQ(out, bytes(plain)) << coded;
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::vector<unsigned char> all;
    // Bytes run from 255 down to 0; the first three, 0xff 0xfe 0xfd, split into the sextets 63,
    // 63, 59, 61, which encode as //79.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(255 - i));
    std::string coded = orso::base64_encode(all);
    EXPECT_EQ(coded.substr(0, 8), "//79/Pv6");
    std::vector<unsigned char> out;
    ASSERT_FALSE(orso::base64_decode(coded, out));
    EXPECT_EQ(out, all);
}

TEST(Base64, BadTextsNameTheOffendingByte) {
    // The offset is where decoding fails: for a truncated text it is the length, as 3 for Zm9, and
    // a trailing newline is not skipped.
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v!", "illegal base64 data at input byte 4"},     // not in the alphabet
        {"Zm9", "illegal base64 data at input byte 3"},       // missing padding
        {"Zg=", "illegal base64 data at input byte 3"},       // half the padding
        {"Z===", "illegal base64 data at input byte 1"},      // one data character only
        {"=Zm9", "illegal base64 data at input byte 0"},      // padding first
        {"Zg==Zm9v", "illegal base64 data at input byte 4"},  // data after the padding
        {"Zm9v\n", "illegal base64 data at input byte 4"},
    };
    for (auto [coded, text] : cases) {
        // Starts non-empty so each case also checks that a failed decode leaves out empty.
        std::vector<unsigned char> out{1, 2};
        orso::Error err = orso::base64_decode(coded, out);
        EXPECT_EQ(err.message(), text) << coded;
        EXPECT_TRUE(out.empty()) << coded;
    }
}

}  // namespace
