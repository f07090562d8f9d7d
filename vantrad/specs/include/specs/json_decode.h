// Reading records from JSON as Go's encoding/json reads structs, driven by the tables of
// json_fields.h. Parse and KeyMatches serve other packages' readers of controller and bus JSON
// too.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "orso/error.h"
#include "orso/result.h"
#include "orso/time.h"
#include "specs/json_fields.h"

namespace vantra::specs::json_decode {

// Where a value sits, for error messages: the innermost record around it and the path of
// member keys from the top (map keys and list positions are not part of it).
struct Context {
    std::string record;
    std::string path;

    Context member(std::string_view recordName, std::string_view key) const {
        return {std::string(recordName),
                path.empty() ? std::string(key) : path + "." + std::string(key)};
    }
};

// Parses JSON text; the error carries the parser's message.
orso::Result<Json> Parse(std::string_view text);

// True when the object key names the member key: equal, or equal ignoring letter case as Go
// folds it (the Kelvin sign folds to k, the long s to s, dotted and dotless i to i).
bool KeyMatches(std::string_view objectKey, std::string_view memberKey);

// "json: cannot unmarshal <what> into Go struct field <record>.<path> of type <type>", or
// "... into Go value of type <type>" at the top.
orso::Error TypeError(std::string_view what, std::string_view goType, const Context& at);

// "json: Go struct field <record>.<path> of type time.Time: not an RFC 3339 time" (the text
// itself is left out: it could be anything).
orso::Error TimeError(const Context& at);

// How a JSON value is named in a type error: "string", "bool", "object", "array", "number".
std::string_view KindName(const Json& v);

template <class T>
std::string goTypeName() {
    using namespace json_detail;
    if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return "int";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "uint64";
    } else if constexpr (std::is_same_v<T, orso::Time>) {
        return "time.Time";
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        return "time.Duration";
    } else if constexpr (std::is_same_v<T, Json>) {
        return "json.RawMessage";
    } else if constexpr (is_optional<T>::value) {
        return goTypeName<typename T::value_type>();  // a pointer is followed before storing
    } else if constexpr (is_vector<T>::value) {
        return "[]" + goTypeName<typename T::value_type>();
    } else if constexpr (is_string_map<T>::value) {
        return "map[string]" + goTypeName<typename T::mapped_type>();
    } else {
        return std::string("specs.") + recordTable(std::type_identity<T>{}).name;
    }
}

// Reads v into out in place rather than returning a fresh value: a member named by two keys
// (equal ignoring case), a map read twice and a present optional take the later value's members
// on top of what is there, and no record subtree is copied on the way up.
template <class T>
orso::Error decode(const Json& v, T& out, const Context& at);

// A record whose table is private to its package's source file: the package exports DecodeJSON
// for it next to the type, so that records of other packages can hold it.
template <class T>
concept ExportedDecoder = requires(const Json& v, T& out, const Context& at) {
    { DecodeJSON(v, out, at) } -> std::same_as<orso::Error>;
};

// An integer literal that fits I.
template <class I>
orso::Result<I> decodeInteger(const Json& v, std::string_view goType, const Context& at) {
    if (!v.is_number()) return TypeError(KindName(v), goType, at);
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            return static_cast<I>(n);
        }
    } else if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        bool fits = false;
        if constexpr (std::is_signed_v<I>) {
            fits = n >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
                   n <= static_cast<std::int64_t>(std::numeric_limits<I>::max());
        } else {
            fits = n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<I>::max();
        }
        if (fits) return static_cast<I>(n);
    }
    // Fractions and exponents never fit an integer.
    return TypeError("number " + v.dump(), goType, at);
}

template <TabledRecord T>
orso::Error decodeRecord(const Json& v, T& out, const Context& at) {
    const auto table = recordTable(std::type_identity<T>{});
    if (!v.is_object()) return TypeError(KindName(v), goTypeName<T>(), at);
    // Members in document order, so that of two keys naming one member the later one counts.
    for (const auto& item : v.items()) {
        const std::string& key = item.key();
        const Json& value = item.value();
        orso::Error err;
        bool matched = false;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& field) {
                    if (matched || !KeyMatches(key, field.key)) return;
                    matched = true;
                    err = decode(value, out.*(field.member), at.member(table.name, field.key));
                };
                (one(f), ...);
            },
            table.fields);
        if (err) return err;
    }
    return {};
}

template <class T>
orso::Error decode(const Json& v, T& out, const Context& at) {
    using namespace json_detail;
    if constexpr (std::is_same_v<T, Json>) {
        out = v;  // kept as it came, null included
        return {};
    } else if constexpr (std::is_same_v<T, std::optional<Json>>) {
        out = v;
        return {};
    } else {
        if (v.is_null()) {
            // null clears what can be absent and leaves everything else as it is.
            if constexpr (is_optional<T>::value || is_vector<T>::value || is_string_map<T>::value) {
                out = T{};
            }
            return {};
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return TypeError(KindName(v), "string", at);
            out = v.get_ref<const std::string&>();
            return {};
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return TypeError(KindName(v), "bool", at);
            out = v.get<bool>();
            return {};
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint64_t>) {
            auto n = decodeInteger<T>(v, goTypeName<T>(), at);
            if (!n) return n.error();
            out = *n;
            return {};
        } else if constexpr (std::is_same_v<T, orso::Time>) {
            if (!v.is_string()) return TypeError(KindName(v), "time.Time", at);
            if (!orso::parse_rfc3339nano(v.get_ref<const std::string&>(), out)) {
                return TimeError(at);
            }
            return {};
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            auto n = decodeInteger<std::int64_t>(v, "time.Duration", at);
            if (!n) return n.error();
            out = std::chrono::nanoseconds(*n);
            return {};
        } else if constexpr (is_optional<T>::value) {
            if (!out) out.emplace();
            return decode(v, *out, at);
        } else if constexpr (is_vector<T>::value) {
            if (!v.is_array()) return TypeError(KindName(v), goTypeName<T>(), at);
            out.clear();
            for (const auto& e : v) {
                typename T::value_type item{};
                if (auto err = decode(e, item, at)) return err;
                out.push_back(std::move(item));
            }
            return {};
        } else if constexpr (is_string_map<T>::value) {
            // Entries already there stay, as when a map is read twice.
            if (!v.is_object()) return TypeError(KindName(v), goTypeName<T>(), at);
            for (const auto& [key, e] : v.items()) {
                typename T::mapped_type item{};
                if (auto err = decode(e, item, at)) return err;
                out.insert_or_assign(key, std::move(item));
            }
            return {};
        } else if constexpr (ExportedDecoder<T>) {
            return DecodeJSON(v, out, at);
        } else {
            return decodeRecord(v, out, at);
        }
    }
}

}  // namespace vantra::specs::json_decode
