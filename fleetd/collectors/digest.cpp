/*
 * Computes a file's SHA-256 through OpenSSL's EVP interface, feeding it fixed 32 KiB chunks, and
 * renders the digest as lowercase hex. Any open, read or OpenSSL failure yields no value, and the
 * wrappers free the stream and context on every return.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "collectors/collectors.h"
#include "file_utils.h"

namespace fleetd {
namespace {

constexpr size_t kChunk = 32768;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<std::string> file_digest(const std::string& path) {
    File file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        std::perror("File opening failed");
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    // Streamed: a firmware image is larger than what a small router can hold twice.
    std::vector<unsigned char> chunk(kChunk);
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        if (EVP_DigestUpdate(context.get(), chunk.data(), n) != 1) return std::nullopt;
    }
    // A zero fread means either end of file or a read error, and only end of file may go on to
    // produce a digest.
    if (std::ferror(file.get())) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first, so byte 0x3a becomes "3a".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xf];
    }
    return text;
}

}  // namespace fleetd
