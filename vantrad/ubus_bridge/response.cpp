/*
 * Decodes one bridge response body. rawMembers first validates the text as a JSON object with
 * nlohmann. It then walks the members with small scanners that find where each string or value
 * ends, keeping each value's exact text. decodeResponse uses those members to pick out "result"
 * and "error", fails on a non-null error and runs the caller's Output on the result. When there is
 * no result member it passes the whole body instead, and it passes the whole body also when the
 * text is not an object at all.
 */
#include "ubus_bridge/response.h"

#include <cstddef>

#include "orso/format.h"
#include "specs/json_decode.h"

namespace vantra::ubus_bridge {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

size_t skipSpace(std::string_view s, size_t i) {
    while (i < s.size() && isSpace(s[i])) ++i;
    return i;
}

// The end of the string token that starts at the quote at i.
size_t stringEnd(std::string_view s, size_t i) {
    // A backslash skips the character after it, so in "q\"{" only the final quote ends the string.
    // If no closing quote is found the string ends at the end of the text.
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

// The end of the value that starts at i; the text is known to be valid JSON.
size_t valueEnd(std::string_view s, size_t i) {
    // Scalars end at the first comma, space or closing bracket seen at depth 0. Objects and arrays
    // end just past the bracket that brings depth back to 0.
    if (s[i] == '"') return stringEnd(s, i);
    int depth = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            // Jumping to the closing quote lets the loop's ++i step past it, so brackets inside
            // strings, such as "}", are never counted.
            i = stringEnd(s, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the enclosing object: in "n":null} the value
            // ends at the '}'.
            if (depth == 0) break;
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || isSpace(c))) {
            break;
        }
    }
    return i;
}

}  // namespace

std::optional<RawMembers> rawMembers(std::string_view text) {
    text = trimSpace(text);
    // accept checks that the whole text is valid JSON, so the scanners below can rely on it. It
    // also rejects trailing text such as "{} x".
    if (text.empty() || text.front() != '{' || !nlohmann::ordered_json::accept(text))
        return std::nullopt;
    RawMembers members;
    size_t i = skipSpace(text, 1);
    while (i < text.size() && text[i] == '"') {
        size_t keyEnd = stringEnd(text, i);
        std::string key =
            nlohmann::ordered_json::parse(text.substr(i, keyEnd - i)).get<std::string>();
        // Skips the space before the colon, the colon itself and the space after it.
        i = skipSpace(text, skipSpace(text, keyEnd) + 1);  // past the colon
        size_t end = valueEnd(text, i);
        members.emplace_back(std::move(key), text.substr(i, end - i));
        i = skipSpace(text, end);
        // The loop ends when the next character is not a quote, which is the object's closing
        // brace.
        if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
    }
    return members;
}

std::pair<Response, orso::Error> decodeResponse(std::string_view body, const Output& out) {
    Response resp;
    resp.Raw = trimSpace(body);
    if (resp.Raw.empty()) return {std::move(resp), orso::Error("empty response from ubus")};

    auto members = rawMembers(resp.Raw);
    if (!members) {
        // A body that is not an object is still a success when no output is wanted; only Raw is
        // set.
        if (!out) return {std::move(resp), {}};
        if (auto err = out(resp.Raw)) {
            return {std::move(resp), orso::errorf("decode response: %w", err)};
        }
        return {std::move(resp), {}};
    }
    // Keys match as Go's decoder matches them (also ignoring letter case); of several keys for
    // one member the last one counts.
    for (const auto& [key, value] : *members) {
        // Both keys are checked for every member, so a later key that matches replaces an earlier
        // one: Result then RESULT leaves RESULT's value.
        if (specs::json_decode::KeyMatches(key, "result")) resp.Result = std::string(value);
        if (specs::json_decode::KeyMatches(key, "error")) resp.Error = std::string(value);
    }
    // An error member whose text is "null", or a missing one, counts as success. Any other value,
    // such as 4, fails before out runs, while Result keeps its text.
    if (resp.Error && trimSpace(*resp.Error) != "null") {
        // The text is copied first because a braced initializer list is evaluated left to right,
        // so resp would be moved before errorf read *resp.Error.
        std::string text = *resp.Error;
        return {std::move(resp), orso::errorf("ubus error: %s", text)};
    }
    if (out) {
        // Without a result member the whole trimmed body is decoded, so a bare {"name":"bare"}
        // fills the record.
        if (auto err = out(resp.Result ? *resp.Result : resp.Raw)) {
            return {std::move(resp), orso::errorf("decode result: %w", err)};
        }
    }
    return {std::move(resp), {}};
}

}  // namespace vantra::ubus_bridge
