// The two probes other parts use: ICMP reachability and a file's SHA-256.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "collectors/collectors.h"
#include "temp_dir.h"

namespace fleetd {
namespace {

// The reference digest computed in a single call, written as two lowercase hex digits per byte;
// EVP_Digest returns 1 on success.
std::string one_shot_sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr), 1);
    // Two hex digits plus the terminating null.
    char hex[3];
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

TEST(FileDigestTest, EmptyFileIsTheDigestOfNothing) {
    TempDir dir;
    std::ofstream(dir.file("empty")).close();
    EXPECT_EQ(file_digest(dir.file("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each of the 100000 bytes depends on its position (i * 7 % 251), so a chunk lost, repeated or
// hashed out of order would change the result.
TEST(FileDigestTest, FileSpanningSeveralChunksMatchesTheWholeBuffersDigest) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7 % 251);
    std::ofstream(dir.file("image"), std::ios::binary) << data;
    EXPECT_EQ(file_digest(dir.file("image")), one_shot_sha256(data));
}

// A missing file gives no value at all, rather than an empty string or the digest of nothing.
TEST(FileDigestTest, MissingFileHasNoDigest) {
    TempDir dir;
    EXPECT_EQ(file_digest(dir.file("absent")), std::nullopt);
}

// Needs a loopback interface that answers ICMP where the test runs.
TEST(PingTest, LoopbackAnswers) {
    EXPECT_TRUE(ping("127.0.0.1"));
}

}  // namespace
}  // namespace fleetd
