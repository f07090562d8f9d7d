/*
 * Parses JSON Pointer text into decoded tokens, rebuilds escaped prefixes from the text as
 * written, compares pointers by decoded tokens, and turns one array index token into a position
 * for a given array length and use. ParsePointer fills both fields of Pointer, and Prefix and
 * IsProperPrefixOf read them; ArrayIndex works on a lone token and needs no Pointer.
 */
#include "jsonpatch/pointer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "orso/format.h"

namespace vantra::jsonpatch {

// The loop makes n+1 finds, each starting after the previous slash. For "/a~1b/~0/c" and n = 1,
// the first find gives 0 and the second gives 5, so the result is "/a~1b". When n reaches the
// token count, the find returns npos and the whole text is returned.
std::string Pointer::Prefix(std::size_t n) const {
    // Escapes never contain "/", so the prefix ends just before the (n+1)-th slash.
    std::size_t end = 0;
    // Once a find returns npos, the loop stops, so a later find never starts at npos + 1.
    for (std::size_t i = 0; i <= n && end != std::string::npos; ++i) {
        end = text.find('/', i == 0 ? 0 : end + 1);
    }
    return end == std::string::npos ? text : text.substr(0, end);
}

// The comparison uses decoded tokens, so "/a~1b" (one token "a/b") is not a prefix of "/a/b". A
// pointer with as many tokens as the other is never a proper prefix, even when the two are equal.
bool Pointer::IsProperPrefixOf(const Pointer& other) const {
    return tokens.size() < other.tokens.size() &&
           std::equal(tokens.begin(), tokens.end(), other.tokens.begin());
}

orso::Result<Pointer> ParsePointer(std::string_view text) {
    // The text is kept as given, for messages and Prefix. The empty text is the root and has no
    // tokens.
    Pointer p{std::string(text), {}};
    if (text.empty()) return p;
    if (text.front() != '/') {
        return orso::errorf("invalid JSON pointer %q: must be empty or start with \"/\"", text);
    }
    std::string token;
    // Running to i == size pushes the last token. A trailing "/" therefore adds an empty token,
    // and "/" alone is one empty token.
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/') {
            p.tokens.push_back(std::move(token));
            token.clear();
        } else if (text[i] != '~') {
            token += text[i];
        } else if (i + 1 < text.size() && (text[i + 1] == '0' || text[i + 1] == '1')) {
            // ++i consumes the digit, so "~01" becomes "~" followed by a literal "1" and is never
            // read again as "~1".
            token += text[++i] == '0' ? '~' : '/';
        } else {
            return orso::errorf("invalid JSON pointer %q: \"~\" must be followed by 0 or 1", text);
        }
    }
    return p;
}

orso::Result<std::size_t> ArrayIndex(std::string_view token, std::size_t length, IndexUse use) {
    // Insert has one more valid position than Element: the end of the array.
    const std::size_t positions = use == IndexUse::Insert ? length + 1 : length;
    auto outOfRange = [&] {
        return orso::Result<std::size_t>(orso::errorf("index out of range (array length %d)", length));
    };
    if (token == "-") {
        if (use == IndexUse::Insert) return length;
        return outOfRange();
    }
    const bool negative = token.starts_with('-');
    const std::string_view digits = negative ? token.substr(1) : token;
    // Rejects an empty token, any non-digit (including "+", ".", "e" and spaces), leading zeros
    // such as "01", and "-0".
    const bool wellFormed =
        !digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (digits.size() == 1 || digits.front() != '0') && !(negative && digits == "0");
    if (!wellFormed) return orso::errorf("%q is not an array index", token);

    std::uint64_t n = 0;
    // Too many digits for 64 bits is as much out of range as any other too large number.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc{}) {
        return outOfRange();
    }
    if (negative) {
        // For length 3, Element gives positions 3, so -1 is 2 and -3 is 0. Insert gives 4, so -1
        // is 3 and -4 is 0. Anything beyond that is out of range.
        if (n > positions) return outOfRange();
        // Fits: n is at most positions (std::size_t is 32 bits on the router, n 64).
        return static_cast<std::size_t>(positions - n);
    }
    // "18446744073709551615" parses, but for any real length it is at least positions, so it is
    // reported as out of range.
    if (n >= positions) return outOfRange();
    return static_cast<std::size_t>(n);
}

}  // namespace vantra::jsonpatch
