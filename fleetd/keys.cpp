#include "keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "file_utils.h"
#include "orsolog.h"

namespace fleetd {
namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Request = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

// Logs the failed step with OpenSSL's reason, which never carries key material.
void log_failure(const char* step) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    log_error("Device key: %s failed: %s", step, reason);
}

Key generate_key() {
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // Named-curve encoding: the request and the key file name the curve instead of spelling out
    // its parameters, as certificate authorities expect.
    char group[] = "prime256v1";
    char encoding[] = OSSL_PKEY_EC_ENCODING_GROUP;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_params(context.get(), params) <= 0 ||
        EVP_PKEY_generate(context.get(), &key) <= 0) {
        log_failure("generating the key");
        return nullptr;
    }
    return Key(key);
}

Request make_request(const std::string& mac, EVP_PKEY* key) {
    Request request(X509_REQ_new());
    Name subject(X509_NAME_new());
    if (!request || !subject || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
        X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(mac.c_str()),
                                   static_cast<int>(mac.size()), -1, 0) != 1 ||
        X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
        X509_REQ_set_pubkey(request.get(), key) != 1 ||
        X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
        log_failure("building the certificate request");
        return nullptr;
    }
    return request;
}

// The bytes a memory BIO holds.
std::string_view contents(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string_view(data, static_cast<size_t>(length)) : std::string_view();
}

std::optional<std::string> request_pem(X509_REQ* request) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request) != 1) {
        log_failure("writing the certificate request");
        return std::nullopt;
    }
    return std::string(contents(bio.get()));
}

// Writes the key as PKCS#8 PEM. The text lives only in a secure-memory BIO, which is wiped when
// freed, and goes to the file through write_file, which creates it with mode 0600.
bool write_key(EVP_PKEY* key, const std::string& path) {
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        log_failure("encoding the key");
        return false;
    }
    if (!write_file(path, contents(bio.get()))) {
        log_error("Device key: writing the key file %s failed", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> make_key_and_request(const std::string& mac,
                                                const std::string& key_path) {
    Key key = generate_key();
    if (!key) return std::nullopt;
    Request request = make_request(mac, key.get());
    if (!request) return std::nullopt;
    std::optional<std::string> pem = request_pem(request.get());
    // The key is written last, so that a failure leaves no key without a request behind.
    if (!pem || !write_key(key.get(), key_path)) return std::nullopt;
    return pem;
}

}  // namespace fleetd
