#include "handlers/secrets.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonpatch/pointer.h"
#include "specs/json_decode.h"

namespace vantra::handlers {

namespace {

// The members that hold keys; the decoder takes a member key ignoring letter case, so a patch
// can reach them under other spellings too.
bool namesSecret(std::string_view key) {
    return specs::json_decode::KeyMatches(key, "private_key") ||
           specs::json_decode::KeyMatches(key, "preshared_key");
}

// True when the patch path names a key or a location inside one.
bool pathReachesSecret(const std::string& path) {
    auto pointer = jsonpatch::ParsePointer(path);
    std::vector<std::string> tokens;
    if (pointer) {
        tokens = std::move(pointer->tokens);
    } else {
        // Not a pointer the applier takes; still hide values next to a key-like segment.
        for (std::size_t start = 0; start <= path.size();) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            tokens.push_back(path.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const auto& token : tokens) {
        if (namesSecret(token)) return true;
    }
    return false;
}

void maskMembers(specs::Json& v) {
    if (v.is_object()) {
        for (auto& [key, member] : v.items()) {
            if (namesSecret(key)) {
                member = kSecretMask;
            } else {
                maskMembers(member);
            }
        }
    } else if (v.is_array()) {
        for (auto& e : v) maskMembers(e);
    }
}

}  // namespace

specs::Json maskSecretMembers(specs::Json v) {
    maskMembers(v);
    return v;
}

specs::VantraNetworkSpec maskSpecSecrets(specs::VantraNetworkSpec msg) {
    for (auto& [_, iface] : msg.Desired.Interfaces) {
        if (!iface.PrivateKey.empty()) iface.PrivateKey = kSecretMask;
        // The peers are shared with the message's network: copied only when a key is to be masked.
        const bool keyed = std::any_of(iface.Peers.begin(), iface.Peers.end(), [](const auto& kv) {
            return !kv.second.PreSharedKey.empty();
        });
        if (!keyed) continue;
        for (auto& [__, peer] : iface.Peers.edit()) {
            if (!peer.PreSharedKey.empty()) peer.PreSharedKey = kSecretMask;
        }
    }
    return msg;
}

specs::Json maskPatchSecrets(specs::Json ops) {
    if (ops.is_array()) {
        for (auto& op : ops) {
            if (!op.is_object()) continue;
            const auto path = op.find("path");
            const auto value = op.find("value");
            if (path != op.end() && path->is_string() && value != op.end() &&
                pathReachesSecret(path->get_ref<const std::string&>())) {
                *value = kSecretMask;
            }
        }
    }
    // Members anywhere, also of an operation list that is not one and will be refused later.
    return maskSecretMembers(std::move(ops));
}

void collectSecrets(const specs::NetworkSpec& spec, std::set<std::string>& secrets) {
    for (const auto& [_, iface] : spec.Interfaces) {
        if (!iface.PrivateKey.empty()) secrets.insert(iface.PrivateKey);
        for (const auto& [__, peer] : iface.Peers) {
            if (!peer.PreSharedKey.empty()) secrets.insert(peer.PreSharedKey);
        }
    }
}

orso::Error maskErrorSecrets(const orso::Error& err, const std::set<std::string>& secrets) {
    if (!err) return err;
    std::string text = err.message();
    bool masked = false;
    for (const auto& secret : secrets) {
        for (auto at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + std::string_view(kSecretMask).size())) {
            text.replace(at, secret.size(), kSecretMask);
            masked = true;
        }
    }
    return masked ? orso::Error(std::move(text), err.cause()) : err;
}

}  // namespace vantra::handlers
