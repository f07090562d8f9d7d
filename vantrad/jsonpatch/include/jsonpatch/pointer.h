// JSON Pointers (RFC 6901), the paths of JSON Patch operations, with the array index rules of
// this applier.
//
// Array indexes are "0" or a decimal number without leading zeros. A negative index -k counts
// from the end of the array, so that a pointer can name "the last peer" without knowing how many
// there are:
//   - to name an existing element (get, replace, remove, test, and "from" of move and copy),
//     -k is element len-k: -1 is the last element, -len the first;
//   - to name an insertion position (the "path" of add, move and copy), -k is position len+1-k:
//     -1 appends (like "-"), -2 inserts before the last element, -(len+1) inserts at the front.
// The rule for insertion keeps one invariant for every index, negative or not: after adding at
// index i, the new value is found at index i of the grown array. "-" is valid only for insertion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orso/result.h"

namespace vantra::jsonpatch {

struct Pointer {
    std::string text;                 // as written, escapes included; used in messages
    std::vector<std::string> tokens;  // reference tokens with ~1 and ~0 decoded

    bool IsRoot() const { return tokens.empty(); }
    // The pointer text of the first n tokens ("" for n = 0).
    std::string Prefix(std::size_t n) const;
    // True when other names a location strictly inside the value this pointer names.
    bool IsProperPrefixOf(const Pointer& other) const;
};

// Parses a pointer: "" (the whole document) or "/"-separated tokens in which "~" must be
// followed by 0 ("~") or 1 ("/").
orso::Result<Pointer> ParsePointer(std::string_view text);

// What an array index token is used for.
enum class IndexUse {
    Element,  // an existing element: 0 to len-1, -1 to -len
    Insert,   // a position to insert at: 0 to len, "-", -1 to -(len+1)
};

// The position that token names in an array of `length` elements. The error says whether the
// token is no index at all or out of range, without naming the pointer.
orso::Result<std::size_t> ArrayIndex(std::string_view token, std::size_t length, IndexUse use);

}  // namespace vantra::jsonpatch
