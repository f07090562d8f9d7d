// JSON Patch (RFC 6902) on order-preserving JSON values.
//
//   auto patch = DecodePatch(R"([{"op":"add","path":"/peers/-1","value":{...}}])");
//   if (patch) auto next = ApplyPatch(doc, *patch);
//
// Behaviour beyond the RFC's must-haves:
//   - array indexes may be negative and count from the end (see pointer.h for how "add" counts);
//   - "remove", "replace" and "test" of a location that does not exist fail;
//   - "add" does not create missing parents: the parent of the path must exist;
//   - "add" of a new object member appends it after the existing ones; "add" over an existing
//     member and "replace" keep the member where it was;
//   - "move" from a location into one of its own children fails; "move" onto itself does nothing;
//   - "copy" has no size limit;
//   - "test" compares values deeply, objects regardless of member order and numbers by value
//     (1, 1.0 and 1e0 are equal; "1" and 1 are not).
// Failure texts name the operation and its path but never the values, which may hold keys.
//
// Values are copied, compared and printed recursively. So that this stays well within a small
// thread stack, patch texts and documents are kept at most MaxDepth levels deep (an array or
// object is one level; the overlay network document needs fewer than ten).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonpatch/pointer.h"
#include "orso/result.h"

namespace vantra::jsonpatch {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MaxDepth = 100;

enum class Op { Add, Remove, Replace, Move, Copy, Test };

// "add", "remove", ...: the name used in patches.
std::string_view OpName(Op op);

struct Operation {
    Op op = Op::Add;
    Pointer path;
    Pointer from;  // move and copy only
    Json value;    // add, replace and test only
};

using Patch = std::vector<Operation>;

// Decodes a patch document: a JSON array of operation objects, each with "op" and "path", with
// "value" for add, replace and test (null is a value) and "from" for move and copy. Other
// members are ignored. Paths are parsed here, so a patch that decodes has only well-formed
// pointers. Texts nested deeper than MaxDepth are refused.
orso::Result<Patch> DecodePatch(std::string_view text);

// Applies the operations in order to a copy of doc and returns that copy. When an operation
// fails, the error names it and nothing of the patch takes effect (doc is never changed).
// An operation that would put a value deeper than MaxDepth into the document fails; doc itself
// is taken as it is.
orso::Result<Json> ApplyPatch(const Json& doc, const Patch& patch);

// Deep equality as "test" uses it.
bool Equal(const Json& a, const Json& b);

}  // namespace vantra::jsonpatch
