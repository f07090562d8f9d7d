/*
 * Turns patch text into a Patch. parse() reads the JSON through a callback that stops at
 * containers deeper than MaxDepth and strips the library's tag from error messages. DecodePatch
 * then requires a top-level array and hands each element to decodeOperation, which checks "op" and
 * "path" and then the "from" or "value" that the kind needs. Paths go through ParsePointer, so
 * malformed pointers fail at decode time. Decoding stops at the first bad operation, and the error
 * carries that operation's index and op name. opNames is shared by decoding and OpName.
 */
#include <algorithm>
#include <array>
#include <string>

#include "jsonpatch/patch.h"
#include "orso/format.h"

namespace vantra::jsonpatch {

namespace {

// Empty type thrown from the parse callback to abort parsing. It is caught before the library's
// own exceptions, so a depth failure gets its own message.
struct TooDeep {};

// In the order of Op.
constexpr std::array<std::pair<std::string_view, Op>, 6> opNames{{
    {"add", Op::Add},
    {"remove", Op::Remove},
    {"replace", Op::Replace},
    {"move", Op::Move},
    {"copy", Op::Copy},
    {"test", Op::Test},
}};
// OpName indexes opNames by the enum value, so entry i must map to the Op whose value is i;
// reordering either one without the other stops compilation.
static_assert([] {
    for (std::size_t i = 0; i < opNames.size(); ++i) {
        if (static_cast<std::size_t>(opNames[i].second) != i) return false;
    }
    return true;
}());

orso::Result<Json> parse(std::string_view text) {
    // depth counts the containers around the one that starts.
    auto bounded = [](int depth, Json::parse_event_t event, Json&) {
        // For example, the top-level array starts at depth 0 as level 1, so with MaxDepth 100 a
        // container starting at depth 99 (level 100) passes and one at depth 100 is refused. Only
        // start events are checked, and returning true keeps every value.
        if (static_cast<std::size_t>(depth) >= MaxDepth &&
            (event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start)) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        // Parse errors, such as trailing text after the value or invalid UTF-8, arrive as
        // Json::exception.
        return Json::parse(text, bounded);
    } catch (const TooDeep&) {
        return orso::errorf("patch is nested deeper than %d levels", MaxDepth);
    } catch (const Json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ..."; a
        // message without "] " is kept whole.
        if (const auto end = what.find("] "); end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
        return orso::errorf("invalid JSON: %s", what);
    }
}

// The pointer in member `key` of op; `name` says which operation it is for the message.
orso::Result<Pointer> pointerMember(const Json& op, const char* key, const std::string& name) {
    const auto it = op.find(key);
    if (it == op.end()) return orso::errorf("%s: missing %q", name, key);
    if (!it->is_string()) return orso::errorf("%s: %q is not a string", name, key);
    auto p = ParsePointer(it->get_ref<const std::string&>());
    // %w appends the pointer's own message, giving for example: operation 0 (remove): "path":
    // invalid JSON pointer "a": ...
    if (!p) return orso::errorf("%s: %q: %w", name, key, p.error());
    return p;
}

orso::Result<Operation> decodeOperation(const Json& op, std::size_t index) {
    // The name gains " (op)" once the kind is known, so early errors read "operation 1" and later
    // ones "operation 1 (remove)".
    std::string name = orso::format("operation %d", index);
    if (!op.is_object()) {
        return orso::errorf("%s must be an object, got %s", name, op.type_name());
    }
    const auto kind = op.find("op");
    if (kind == op.end()) return orso::errorf("%s: missing \"op\"", name);
    if (!kind->is_string()) return orso::errorf("%s: \"op\" is not a string", name);
    const auto& opName = kind->get_ref<const std::string&>();
    const auto known = std::find_if(opNames.begin(), opNames.end(),
                                    [&](const auto& entry) { return entry.first == opName; });
    // Matching is exact and case-sensitive, so "Add" is unknown.
    if (known == opNames.end()) return orso::errorf("%s: unknown op %q", name, opName);

    Operation out;
    out.op = known->second;
    name += orso::format(" (%s)", opName);
    auto path = pointerMember(op, "path", name);
    if (!path) return path.error();
    out.path = *std::move(path);
    // For other kinds "from" is not read and stays default-constructed, even if the member is
    // present.
    if (out.op == Op::Move || out.op == Op::Copy) {
        auto from = pointerMember(op, "from", name);
        if (!from) return from.error();
        out.from = *std::move(from);
    }
    if (out.op == Op::Add || out.op == Op::Replace || out.op == Op::Test) {
        const auto value = op.find("value");
        // Only presence is checked, so a JSON null counts as a value; for remove, move and copy
        // any "value" is ignored and out.value stays null.
        if (value == op.end()) return orso::errorf("%s: missing \"value\"", name);
        out.value = *value;
    }
    return out;
}

}  // namespace

std::string_view OpName(Op op) {
    return opNames[static_cast<std::size_t>(op)].first;
}

orso::Result<Patch> DecodePatch(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return parsed.error();
    const Json& doc = *parsed;
    if (!doc.is_array()) {
        return orso::errorf("patch must be an array of operations, got %s", doc.type_name());
    }
    Patch patch;
    patch.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        auto op = decodeOperation(doc[i], i);
        // No partial patch is returned; the first failing element decides the error.
        if (!op) return op.error();
        patch.push_back(*std::move(op));
    }
    return patch;
}

}  // namespace vantra::jsonpatch
