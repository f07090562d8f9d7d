#include "rpc/protocol.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "specs/json_decode.h"

namespace vantra::rpc {

namespace {

// Writing a value back (the echoed id) recurses once per level of nesting, and tasks on the
// router have small stacks (128 KiB with musl). Real requests nest two or three levels.
constexpr int maxDepth = 100;

// The deepest nesting of arrays and objects in JSON text (strings skipped).
int nestingDepth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The value of the member that fills field: keys match as Go's decoder matches them (also
// ignoring letter case), and of several matching keys the last one counts.
Json* member(Json& obj, std::string_view field) {
    Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (specs::json_decode::KeyMatches(it.key(), field)) found = &it.value();
    }
    return found;
}

// A text field: absent or null leaves it empty; anything but a string fails the decoding.
bool readText(Json& obj, std::string_view field, std::string& out) {
    Json* v = member(obj, field);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

}  // namespace

std::optional<req> decodeRequest(std::string_view line) {
    if (nestingDepth(line) > maxDepth) return std::nullopt;
    Json doc = Json::parse(line, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    req r;
    if (doc.is_null()) return r;
    if (!doc.is_object()) return std::nullopt;
    if (!readText(doc, "spec", r.Spec) || !readText(doc, "method", r.Method)) return std::nullopt;
    // Moved, not copied: copying nests as deep as the value does.
    if (Json* id = member(doc, "id")) r.ID = std::move(*id);
    if (Json* params = member(doc, "params")) r.Params = std::move(*params);
    return r;
}

std::string encodeResponse(const resp& r) {
    // Written member by member: putting the id into a new object could copy it, and copying
    // nests as deep as the value does.
    auto text = [](const Json& v) {
        // Texts that are not UTF-8 are written with replacement characters rather than refused.
        return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    std::string line = "{\"spec\":" + text(ProtocolSpec);
    if (!r.ID.is_null()) line += ",\"id\":" + text(r.ID);
    if (r.Result) line += ",\"result\":" + text(*r.Result);
    if (r.Error) {
        line += ",\"error\":" + text(Json{{"Code", r.Error->Code}, {"Message", r.Error->Message}});
    }
    return line + "}\n";
}

std::string answerRequest(std::optional<req> request, const router& methods) {
    if (!request)
        return encodeResponse({nullptr, std::nullopt, rpcErr{"BAD_JSON", "invalid json"}});
    auto method = methods.find(request->Method);
    if (method == methods.end()) {
        return encodeResponse(
            {std::move(request->ID), std::nullopt, rpcErr{"NO_METHOD", "unknown method"}});
    }
    Outcome outcome = method->second();
    if (outcome.Error) return encodeResponse({std::move(request->ID), std::nullopt, outcome.Error});
    return encodeResponse({std::move(request->ID), std::move(outcome.Result), std::nullopt});
}

std::string handleLine(std::string_view line, const router& methods) {
    return answerRequest(decodeRequest(line), methods);
}

}  // namespace vantra::rpc
