// Keeping private and preshared keys out of log lines.
#pragma once

#include "specs/json.h"
#include "specs/messages.h"

namespace vantra::handlers {

// What a key is replaced with in a log line.
inline constexpr const char* kSecretMask = "<redacted>";

// A copy of msg with every interface's private key and every peer's preshared key masked.
specs::VantraNetworkSpec maskSpecSecrets(specs::VantraNetworkSpec msg);

// A copy of a JSON Patch document in which the "value" of every operation whose path names a
// key or lies inside one, and the value of every member naming a key at any depth, are masked.
// Key names are matched as the decoder matches them (ignoring letter case), so that a key
// spelled "Private_Key" is hidden too.
specs::Json maskPatchSecrets(specs::Json ops);

}  // namespace vantra::handlers
