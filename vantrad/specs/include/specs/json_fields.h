// Records in their JSON form: each record type lists its members once, as a table of
// (JSON key, member, omitted-when-empty), and the table drives writing (and, in this package,
// reading). Objects are written with their keys in table order, map members in ascending byte
// order of their keys, durations as integer nanoseconds, times in RFC 3339 with nanoseconds.
//
//     constexpr auto recordTable(std::type_identity<HostSpec>) {
//         return JsonRecord("HostSpec", KeyOmitEmpty("description", &HostSpec::Description), ...);
//     }
//     void to_json(Json& j, const HostSpec& v) { EncodeRecord(j, v); }
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "orso/time.h"
#include "specs/shared_map.h"

namespace vantra::specs {

// Objects keep their members in the order they were written or read.
using Json = nlohmann::ordered_json;

// One member of record R.
template <class R, class M>
struct JsonField {
    using Record = R;
    using Member = M;
    const char* key;
    M R::*member;
    bool omitEmpty;
};

// A member that is always written.
template <class R, class M>
constexpr JsonField<R, M> Key(const char* key, M R::*member) {
    return {key, member, false};
}
// A member left out when it is zero, false, empty or absent.
template <class R, class M>
constexpr JsonField<R, M> KeyOmitEmpty(const char* key, M R::*member) {
    return {key, member, true};
}

// The table of one record type: its name (for error messages) and its members in order.
template <class... Fields>
struct JsonRecordTable {
    const char* name;
    std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr JsonRecordTable<Fields...> JsonRecord(const char* name, Fields... fields) {
    return {name, std::tuple<Fields...>(fields...)};
}

// A type with a table: recordTable(std::type_identity<T>) found next to T.
template <class T>
concept TabledRecord = requires {
    recordTable(std::type_identity<T>{});
};

namespace json_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_string_map<SharedMap<T>> : std::true_type {};

// True when an omitted-when-empty member is left out. Records are never empty.
template <class T>
bool empty(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        return v.count() == 0;
    } else if constexpr (is_optional<T>::value) {
        return !v.has_value();
    } else if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value ||
                         is_string_map<T>::value) {
        return v.empty();
    } else {
        return false;
    }
}

template <class T>
Json encode(const T& v) {
    if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::string> ||
                  std::is_arithmetic_v<T>) {
        return Json(v);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        return Json(static_cast<std::int64_t>(v.count()));
    } else if constexpr (std::is_same_v<T, orso::Time>) {
        return Json(orso::format_rfc3339nano(v));
    } else if constexpr (is_optional<T>::value) {
        return v ? encode(*v) : Json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Json a = Json::array();
        for (const auto& e : v) a.push_back(encode(e));
        return a;
    } else if constexpr (is_string_map<T>::value) {
        Json o = Json::object();  // std::map iterates in byte order of the keys
        for (const auto& [k, e] : v) o[k] = encode(e);
        return o;
    } else {
        Json j;
        to_json(j, v);  // a record, through its own package's writer
        return j;
    }
}

}  // namespace json_detail

// Writes a record that has a table as a JSON object.
template <TabledRecord R>
void EncodeRecord(Json& j, const R& r) {
    j = Json::object();
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& field) {
                const auto& value = r.*(field.member);
                if (field.omitEmpty && json_detail::empty(value)) return;
                j[field.key] = json_detail::encode(value);
            };
            (one(f), ...);
        },
        recordTable(std::type_identity<R>{}).fields);
}

}  // namespace vantra::specs
