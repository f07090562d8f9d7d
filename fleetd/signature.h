// Detached Ed25519 signatures in signify's file format, which OpenWrt's usign writes too: an
// "untrusted comment: " line, then one line of base64 holding "Ed", the signing key's 8-byte
// number and the 64-byte signature. A public key file has the same two lines around "Ed", the
// key's number and the 32-byte key.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "orso/error.h"

namespace fleetd {

struct SigningKey {
    std::array<unsigned char, 8> number{};
    std::array<unsigned char, 32> key{};
};

// The public key in the file's text.
[[nodiscard]] orso::Error parse_public_key(std::string_view file_text, SigningKey& out);

// The public key in the file at path.
[[nodiscard]] orso::Error read_public_key(const std::string& path, SigningKey& out);

// Empty when the signature file's text holds a signature of message made with the key; otherwise
// why not.
[[nodiscard]] orso::Error verify_signature(const SigningKey& key, std::string_view signature_file,
                                           std::span<const unsigned char> message);

// As verify_signature for the contents of the file at path, which is mapped rather than read:
// a bundle in /tmp is already in memory, and is not copied a second time.
[[nodiscard]] orso::Error verify_file_signature(const SigningKey& key, std::string_view signature_file,
                                                const std::string& path);

}  // namespace fleetd
