/*
 * Applies JSON Patch operations to a JSON document. ApplyPatch works on a copy, runs each
 * operation in turn through applyOne, and on the first failure returns an error prefixed with that
 * operation's description, leaving the input untouched. Every operation resolves its pointer with
 * walk and child, which follow one token at a time and report the prefix where resolution failed;
 * add, remove, move, copy and test build on these, and checkDepth limits how deep a new value can
 * make the document.
 */
#include <algorithm>
#include <string>

#include "jsonpatch/patch.h"
#include "orso/format.h"

namespace vantra::jsonpatch {

namespace {

// A value found by token i of a pointer, with its position when its container is an array.
struct Found {
    Json* value = nullptr;
    // Meaningful only for an array container; remove uses it to erase the element.
    std::size_t index = 0;
};

orso::Error notContainer(const Json& v, const Pointer& p, std::size_t i) {
    // Gives text such as "/s" is a string, not an object or array; null is worded without an
    // article.
    const std::string kind = v.is_null() ? "null" : std::string("a ") + v.type_name();
    return orso::errorf("%q is %s, not an object or array", p.Prefix(i), kind);
}

// The existing member or element that token i of p names in container.
orso::Result<Found> child(Json& container, const Pointer& p, std::size_t i) {
    const std::string& token = p.tokens[i];
    if (container.is_object()) {
        const auto it = container.find(token);
        // The reported prefix ends at the missing member, e.g. "/a/c" when /a exists but has no c.
        if (it == container.end()) return orso::errorf("%q does not exist", p.Prefix(i + 1));
        return Found{&*it, 0};
    }
    if (container.is_array()) {
        // IndexUse::Element refuses the length itself and "-", since they name no existing
        // element; negative indexes count from the end.
        auto index = ArrayIndex(token, container.size(), IndexUse::Element);
        if (!index) return orso::errorf("%q: %w", p.Prefix(i + 1), index.error());
        return Found{&container[*index], *index};
    }
    return notContainer(container, p, i);
}

// The value named by the first n tokens of p.
orso::Result<Json*> walk(Json& doc, const Pointer& p, std::size_t n) {
    Json* at = &doc;
    // Stops at the first token that cannot be followed, so a missing parent is reported instead of
    // the target.
    for (std::size_t i = 0; i < n; ++i) {
        auto found = child(*at, p, i);
        if (!found) return found.error();
        at = found->value;
    }
    return at;
}

orso::Result<Json*> find(Json& doc, const Pointer& p) {
    return walk(doc, p, p.tokens.size());
}

// Scalars have depth 0 and each enclosing array or object adds 1, so [] has depth 1 and [[]] depth
// 2.
std::size_t depthOf(const Json& v) {
    if (!v.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const Json& e : v) deepest = std::max(deepest, depthOf(e));
    return deepest + 1;
}

// Refuses to place value at p when the document would then nest deeper than MaxDepth.
orso::Error checkDepth(const Pointer& p, const Json& value) {
    // A value under a pointer of n tokens sits n levels down, so n plus its own depth must not
    // exceed MaxDepth; with MaxDepth 100, a depth-99 array at /a/b gives 101 and is refused.
    if (p.tokens.size() + depthOf(value) > MaxDepth) {
        return orso::errorf("the document would nest deeper than %d levels", MaxDepth);
    }
    return {};
}

orso::Error add(Json& doc, const Pointer& p, Json value) {
    if (p.IsRoot()) {
        // At the root the value replaces the whole document.
        if (auto err = checkDepth(p, value)) return err;
        doc = std::move(value);
        return {};
    }
    const std::size_t last = p.tokens.size() - 1;
    // Only the parent must exist; the last token is resolved separately below.
    auto walked = walk(doc, p, last);
    if (!walked) return walked.error();
    // Depth is checked after the parent is found, so a missing parent is reported first.
    if (auto err = checkDepth(p, value)) return err;
    Json* parent = *walked;
    if (parent->is_object()) {
        // A new member goes after the others; an existing one is replaced where it is.
        (*parent)[p.tokens[last]] = std::move(value);
        return {};
    }
    if (parent->is_array()) {
        // IndexUse::Insert also allows the length and "-" to append; -1 appends and -(len+1)
        // inserts first.
        auto index = ArrayIndex(p.tokens[last], parent->size(), IndexUse::Insert);
        if (!index) return orso::errorf("%q: %w", p.text, index.error());
        parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
        return {};
    }
    return notContainer(*parent, p, last);
}

// Removes the value p names and returns it.
orso::Result<Json> remove(Json& doc, const Pointer& p) {
    if (p.IsRoot()) return orso::Error("cannot remove the whole document");
    const std::size_t last = p.tokens.size() - 1;
    auto walked = walk(doc, p, last);
    if (!walked) return walked.error();
    Json* parent = *walked;
    auto found = child(*parent, p, last);
    if (!found) return found.error();
    // The value is moved out before erasing so it can be returned for move.
    Json value = std::move(*found->value);
    if (parent->is_object()) {
        parent->erase(p.tokens[last]);
    } else {
        parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(found->index));
    }
    return value;
}

orso::Error move(Json& doc, const Pointer& from, const Pointer& path) {
    // Moving onto itself changes nothing, but the source must still exist.
    if (from.tokens == path.tokens) return find(doc, from).error();
    // The prefix test works on tokens, so /ab is not taken for a child of /a, and any move from
    // the root into a deeper path is refused.
    if (from.IsProperPrefixOf(path)) {
        return orso::Error("cannot move a value into one of its own children");
    }
    // The target is resolved after removal, so an array path counts in the shortened array: from
    // /a/0 to /a/-1 in [1,2,3] gives [2,3,1].
    auto value = remove(doc, from);
    if (!value) return value.error();
    return add(doc, path, *std::move(value));
}

orso::Error copy(Json& doc, const Pointer& from, const Pointer& path) {
    auto source = find(doc, from);
    if (!source) return source.error();
    // Copied before adding: the target may lie inside the source.
    return add(doc, path, **source);
}

orso::Error test(Json& doc, const Pointer& path, const Json& expected) {
    auto actual = find(doc, path);
    if (!actual) return actual.error();
    // Equal compares by value, so 1 and 1.0 match but 1 and "1" do not.
    if (!Equal(**actual, expected)) return orso::Error("value differs");
    return {};
}

orso::Error applyOne(Json& doc, const Operation& op) {
    switch (op.op) {
        case Op::Add:
            return add(doc, op.path, op.value);
        case Op::Remove:
            return remove(doc, op.path).error();
        case Op::Replace: {
            auto target = find(doc, op.path);
            if (!target) return target.error();
            // Unlike add, replace needs the target to exist already, and the same depth limit
            // applies.
            if (auto err = checkDepth(op.path, op.value)) return err;
            **target = op.value;
            return {};
        }
        case Op::Move:
            return move(doc, op.from, op.path);
        case Op::Copy:
            return copy(doc, op.from, op.path);
        case Op::Test:
            return test(doc, op.path, op.value);
    }
    return {};
}

// `remove "/a/b"`, `copy from "/a" to "/b"`.
std::string describe(const Operation& op) {
    // Move and copy name both pointers, the others only their path.
    if (op.op == Op::Move || op.op == Op::Copy) {
        return orso::format("%s from %q to %q", OpName(op.op), op.from.text, op.path.text);
    }
    return orso::format("%s %q", OpName(op.op), op.path.text);
}

}  // namespace

// out is a full copy that every operation edits, so a failure partway leaves the caller's doc
// untouched.
orso::Result<Json> ApplyPatch(const Json& doc, const Patch& patch) {
    Json out = doc;
    for (const Operation& op : patch) {
        // The prefix names the failing operation, e.g. remove "/a/c": "/a/c" does not exist.
        if (auto err = applyOne(out, op)) return orso::errorf("%s: %w", describe(op), err);
    }
    return out;
}

}  // namespace vantra::jsonpatch
