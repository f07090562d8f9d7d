/*
 * Converts WireGuard keys between base64 text and a fixed-size WGKey, derives an X25519 public key
 * from a private key through OpenSSL, and prints an endpoint as host:port.
 */
#include "net/wgtypes.h"

#include <openssl/evp.h>

#include <memory>

#include "orso/base64.h"
#include "orso/format.h"

namespace vantra::net {

orso::Result<WGKey> ParseKey(std::string_view text) {
    std::vector<unsigned char> bytes;
    if (orso::Error err = orso::base64_decode(text, bytes)) return err;
    WGKey key;
    // A decoded length other than the key's size is an error rather than a truncated or padded
    // key.
    if (bytes.size() != key.size()) return orso::errorf("incorrect key size: %d", bytes.size());
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

std::string KeyString(const WGKey& key) {
    return orso::base64_encode(key);
}

WGKey PublicKeyOf(const WGKey& private_key) {
    WGKey pub{};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                     private_key.size()),
        EVP_PKEY_free);
    size_t len = pub.size();
    // A failure in OpenSSL returns a value-initialized key, not an error.
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1) return {};
    return pub;
}

std::string Endpoint::String() const {
    std::string host = ip.String();
    // IPv6 hosts are bracketed so the port's colon stays distinct, as in [fd00::1]:51820.
    if (ip.family == AF_INET6) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

}  // namespace vantra::net
