/*
 * Reads public keys and detached signatures in the two-line signify format and checks Ed25519
 * signatures with OpenSSL. decode_file validates the shape of either kind of file and returns its
 * decoded bytes, which parse_public_key and verify_signature then slice at fixed offsets after the
 * two-byte algorithm tag. Files on disk are read through MappedFile, whose mapping lasts only as
 * long as the object, so each caller keeps that object alive for the whole check.
 */
#include "signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "orso/base64.h"
#include "orso/format.h"

namespace fleetd {
namespace {

constexpr std::string_view kCommentPrefix = "untrusted comment: ";
constexpr std::string_view kAlgorithm = "Ed";
// Ed25519 signatures are always 64 bytes.
constexpr size_t kSignatureSize = 64;

// The bytes of a file of the format: exactly its two lines, the second of which must decode to
// `size` bytes that begin with the algorithm's name.
orso::Error decode_file(std::string_view text, size_t size, std::vector<unsigned char>& out) {
    if (!text.starts_with(kCommentPrefix)) return orso::Error("no \"untrusted comment: \" line");
    // The first newline ends the comment line, whatever the comment says.
    const size_t comment_end = text.find('\n');
    if (comment_end == std::string_view::npos) return orso::Error("no line after the comment");
    std::string_view data = text.substr(comment_end + 1);
    // The rest must be exactly one newline-terminated line: a missing final newline or any further
    // line, even an empty one, is rejected.
    if (data.empty() || data.back() != '\n' || data.find('\n') != data.size() - 1) {
        return orso::Error("not one line of base64 after the comment");
    }
    data.remove_suffix(1);
    if (orso::Error err = orso::base64_decode(data, out)) return err;
    // Example: a key file must decode to 2 + 8 + 32 = 42 bytes, and a signature file to 2 + 8 + 64
    // = 74 bytes.
    if (out.size() != size) return orso::errorf("%d bytes where %d belong", out.size(), size);
    // Safe to read two bytes here, because every expected size includes the tag.
    if (std::string_view(reinterpret_cast<const char*>(out.data()), kAlgorithm.size()) != kAlgorithm) {
        return orso::Error("not an Ed25519 key or signature");
    }
    return {};
}

std::string hex(std::span<const unsigned char> bytes) {
    std::string out;
    // Two lowercase digits per byte, so an 8-byte key number prints as 16 characters.
    for (unsigned char b : bytes) out += orso::format("%02x", static_cast<unsigned>(b));
    return out;
}

// A file mapped read-only for as long as the value lives.
class MappedFile {
  public:
    MappedFile() = default;
    // Copying is deleted because two copies would both unmap the same region.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    orso::Error open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return orso::errorf("%s: %w", path, orso::Error::from_errno(errno));
        struct stat st {};
        orso::Error err;
        if (fstat(fd, &st) != 0) {
            err = orso::errorf("%s: %w", path, orso::Error::from_errno(errno));
        } else if (st.st_size > 0) {  // an empty file cannot be mapped, and needs no mapping
            // The mapping stays valid after the descriptor is closed below, so the close runs on
            // every path.
            void* data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data == MAP_FAILED) {
                err = orso::errorf("%s: %w", path, orso::Error::from_errno(errno));
            } else {
                data_ = static_cast<const unsigned char*>(data);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
        return err;
    }

    // For an empty file, or one that was never opened, this is an empty span with a null pointer.
    std::span<const unsigned char> bytes() const { return {data_, size_}; }

    ~MappedFile() {
        if (data_) munmap(const_cast<unsigned char*>(data_), size_);
    }

  private:
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

orso::Error parse_public_key(std::string_view file_text, SigningKey& out) {
    std::vector<unsigned char> bytes;
    if (orso::Error err = decode_file(file_text, kAlgorithm.size() + out.number.size() + out.key.size(), bytes)) {
        return orso::errorf("not a signify public key: %w", err);
    }
    // Skipping the "Ed" tag, bytes 2 to 9 become the key number and bytes 10 to 41 become the key.
    auto at = bytes.begin() + static_cast<long>(kAlgorithm.size());
    std::copy_n(at, out.number.size(), out.number.begin());
    std::copy_n(at + static_cast<long>(out.number.size()), out.key.size(), out.key.begin());
    return {};
}

orso::Error read_public_key(const std::string& path, SigningKey& out) {
    MappedFile file;
    if (orso::Error err = file.open(path)) return err;
    const std::span<const unsigned char> bytes = file.bytes();
    // An empty key file gives empty text, which fails the comment-prefix check.
    if (orso::Error err = parse_public_key({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, out)) {
        return orso::errorf("%s: %w", path, err);
    }
    return {};
}

orso::Error verify_signature(const SigningKey& key, std::string_view signature_file,
                             std::span<const unsigned char> message) {
    std::vector<unsigned char> bytes;
    if (orso::Error err = decode_file(signature_file, kAlgorithm.size() + key.number.size() + kSignatureSize, bytes)) {
        return orso::errorf("not a signify signature: %w", err);
    }
    const std::span<const unsigned char> number(bytes.data() + kAlgorithm.size(), key.number.size());
    // The key numbers are compared before any cryptography, so a signature made by another key is
    // reported with both numbers in hex.
    if (!std::equal(number.begin(), number.end(), key.number.begin())) {
        return orso::errorf("signed by another key (key number %s, expected %s)", hex(number), hex(key.number));
    }
    const std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, so the digest argument is null and the message is verified
    // in a single EVP_DigestVerify call over all of its bytes.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return orso::Error("the signature check could not be set up");
    }
    // The signature starts right after the tag and the key number, at byte 10 of the decoded line.
    const unsigned char* signature = number.data() + number.size();
    if (EVP_DigestVerify(ctx.get(), signature, kSignatureSize, message.data(), message.size()) != 1) {
        return orso::Error("the signature does not match");
    }
    return {};
}

orso::Error verify_file_signature(const SigningKey& key, std::string_view signature_file, const std::string& path) {
    MappedFile file;
    // The mapping lives until this function returns, which covers the whole verification.
    if (orso::Error err = file.open(path)) return err;
    return verify_signature(key, signature_file, file.bytes());
}

}  // namespace fleetd
