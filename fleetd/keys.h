// The device's key pair and its certificate request for enrollment.
#pragma once

#include <optional>
#include <string>

namespace fleetd {

// Generates a fresh P-256 key, writes it to key_path (unencrypted PKCS#8 PEM, mode 0600 from the
// first byte) and returns a certificate request for it with the subject CN = mac, as PEM text.
// None when any step fails.
[[nodiscard]] std::optional<std::string> make_key_and_request(const std::string& mac,
                                                              const std::string& key_path);

}  // namespace fleetd
