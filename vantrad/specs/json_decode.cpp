#include "specs/json_decode.h"

#include <cstring>

namespace vantra::specs::json_decode {

orso::Result<Json> Parse(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {  // a syntax error, or a number beyond any double
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = e.what();
        if (const auto end = what.find("] "); what.starts_with("[json.") && end != what.npos) {
            what.remove_prefix(end + 2);
        }
        return orso::Error(std::string(what));
    }
}

namespace {

// The ASCII letter a non-ASCII rune folds to in Go's key matching, or 0.
char foldedRune(std::string_view s, size_t& len) {
    struct Special {
        const char* utf8;
        char folded;
    };
    static constexpr Special specials[] = {
        {"\xE2\x84\xAA", 'K'},  // U+212A KELVIN SIGN
        {"\xC5\xBF", 'S'},      // U+017F LATIN SMALL LETTER LONG S
        {"\xC4\xB0", 'I'},      // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
        {"\xC4\xB1", 'I'},      // U+0131 LATIN SMALL LETTER DOTLESS I
    };
    for (const auto& sp : specials) {
        if (s.starts_with(sp.utf8)) {
            len = std::strlen(sp.utf8);
            return sp.folded;
        }
    }
    return 0;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool KeyMatches(std::string_view objectKey, std::string_view memberKey) {
    if (objectKey == memberKey) return true;
    size_t i = 0;
    for (const char want : memberKey) {  // member keys are ASCII
        if (i >= objectKey.size()) return false;
        char got = objectKey[i];
        size_t len = 1;
        if (static_cast<unsigned char>(got) >= 0x80) {
            got = foldedRune(objectKey.substr(i), len);
            if (got == 0) return false;
        }
        if (upper(got) != upper(want)) return false;
        i += len;
    }
    return i == objectKey.size();
}

orso::Error TypeError(std::string_view what, std::string_view goType, const Context& at) {
    std::string text = "json: cannot unmarshal ";
    text += what;
    if (at.record.empty() && at.path.empty()) {
        text += " into Go value of type ";
    } else {
        text += " into Go struct field " + at.record + "." + at.path + " of type ";
    }
    text += goType;
    return orso::Error(std::move(text));
}

orso::Error TimeError(const Context& at) {
    return orso::Error("json: Go struct field " + at.record + "." + at.path +
                       " of type time.Time: not an RFC 3339 time");
}

std::string_view KindName(const Json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_object()) return "object";
    if (v.is_array()) return "array";
    if (v.is_number()) return "number";
    return "null";
}

}  // namespace vantra::specs::json_decode
