// Keeping private and preshared keys out of log lines.
#pragma once

#include <set>
#include <string>

#include "orso/error.h"
#include "specs/json.h"
#include "specs/messages.h"
#include "specs/network_spec.h"

namespace vantra::handlers {

// What a key is replaced with in a log line.
inline constexpr const char* kSecretMask = "<redacted>";

// A copy of msg with every interface's private key and every peer's preshared key masked.
specs::VantraNetworkSpec maskSpecSecrets(specs::VantraNetworkSpec msg);

// A copy of v in which the value of every member naming a key, at any depth, is masked (member
// names matched ignoring letter case, as the decoder matches them).
specs::Json maskSecretMembers(specs::Json v);

// A copy of a JSON Patch document in which the "value" of every operation whose path names a
// key or lies inside one, and the value of every member naming a key at any depth, are masked.
// Key names are matched as the decoder matches them (ignoring letter case), so that a key
// spelled "Private_Key" is hidden too.
specs::Json maskPatchSecrets(specs::Json ops);

// Adds the private and preshared keys that spec holds to secrets.
void collectSecrets(const specs::NetworkSpec& spec, std::set<std::string>& secrets);

// err with every occurrence of a secret masked. Errors quote values (a validation error names
// the address it rejects), and a patch can copy a key into such a value; the text goes into a
// log line and the acknowledgement.
orso::Error maskErrorSecrets(const orso::Error& err, const std::set<std::string>& secrets);

}  // namespace vantra::handlers
