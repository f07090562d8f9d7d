// Go-style formatting: format("mark=%#x table=%d", 0x1cb, 101) and errorf("configureWG: %w", err).
//
// Verbs, by kind of argument:
//   any value      %v   default form (below); %+v also names the fields of records
//   bool           %t   true / false
//   integers       %d   decimal; %x lower-case hexadecimal, %#x with 0x
//   text           %s   as is; %q double-quoted with Go's escapes (\" \\ \n \t \x.. for invalid
//                       UTF-8, \u.... for what is not printable; printable Unicode kept)
//   Error          %s %v its message, <nil> for an empty Error; %q quoted; %w (see errorf)
//   %%             a percent sign
// Flags: '-' pads on the right, '0' pads numbers with zeros after the sign or 0x, '+' and '#' as
// above; a width (%5d, %-5s, %02x) pads to that many bytes.
//
// Default forms (%v): numbers, true/false, text as is, an Error's message, chrono durations as Go
// writes them (150ms, 1.5s, 2m0s, 1h0m0s, 0s), std::optional as its value or <nil>, sequences as
// [a b c], maps as map[k1:v1 k2:v2] in key order, records as {v1 v2} or with %+v
// {Name1:v1 Name2:v2}, and decoded JSON values (nlohmann::json, ordered_json) as Go prints what its
// JSON decoder makes: objects as maps, arrays as sequences, numbers as float64 (1, 2.5, 1e+06),
// null as <nil>. A verb given to a sequence, map, optional, record or JSON value applies to each
// element (%q of a vector of texts gives ["a" "b"]).
//
// Own types take part in one of two ways:
//   - a member `std::string String() const`: the type prints as that text (like Go's Stringer);
//   - a record lists its fields with ORSO_FIELDS inside the struct:
//         struct AckNetworkUpdated {
//             std::string MsgID; bool Success = false; std::string Error;
//             ORSO_FIELDS(MsgID, Success, Error)
//         };
//     format("%+v", ack) gives {MsgID:m-17 Success:true Error:}. ORSO_FIELDS writes a member
//     `auto fields() const` returning a tuple of orso::field(name, member); a record may write that
//     member by hand instead (to print a computed value, for instance).
// Types that are none of these do not compile.
//
// Mistakes show in the text rather than failing: a verb that does not suit its argument gives
// %!d(value), a missing argument %!d(MISSING), extra arguments %!(EXTRA a, b), a lone % at the end
// %!(NOVERB).
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orso/error.h"

namespace orso {

// One conversion of the format: the verb and its flags.
struct FormatSpec {
    char verb = 'v';
    bool plus = false;
    bool sharp = false;
    bool minus = false;
    bool zero = false;
    int width = 0;
};

// One named field of a record, as returned inside the tuple of fields().
template <class T>
struct Field {
    const char* name;
    const T& value;
};

template <class T>
Field<T> field(const char* name, const T& value) {
    return {name, value};
}

namespace format_detail {

void write_bool(std::string& out, bool v, const FormatSpec& spec);
void write_int(std::string& out, bool negative, unsigned long long magnitude,
               const FormatSpec& spec);
void write_float(std::string& out, double v, bool single, const FormatSpec& spec);
void write_text(std::string& out, std::string_view v, const FormatSpec& spec);
void write_error(std::string& out, const Error& e, const FormatSpec& spec);
void write_duration(std::string& out, std::chrono::nanoseconds d, const FormatSpec& spec);
void write_nil(std::string& out, const FormatSpec& spec);

template <class T>
struct is_duration : std::false_type {};
template <class Rep, class Period>
struct is_duration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Stringer = requires(const T& v) {
    { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Record = requires(const T& v) {
    v.fields();
};
template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
    typename T::key_type;
    typename T::mapped_type;
};
// A range of itself (a filesystem path) would never end.
template <class T>
concept Sequence =
    std::ranges::input_range<const T> && !std::is_same_v<std::ranges::range_value_t<const T>, T>;
// nlohmann's JSON values, recognised without including them here.
template <class T>
concept JsonValue = requires(const T& v) {
    v.is_null();
    v.is_object();
    v.is_array();
    v.is_string();
    v.is_boolean();
    v.is_number();
    v.items();
    v.dump();
};

template <class T>
void format_value(std::string& out, const T& v, const FormatSpec& spec);

template <class T>
void write_sequence(std::string& out, const T& v, const FormatSpec& spec) {
    out += '[';
    bool first = true;
    for (const std::ranges::range_value_t<const T>& e : v) {
        if (!first) out += ' ';
        first = false;
        format_value(out, e, spec);
    }
    out += ']';
}

template <class T>
void write_map(std::string& out, const T& v, const FormatSpec& spec) {
    using Entry = std::ranges::range_value_t<const T>;
    std::vector<const Entry*> entries;
    for (const Entry& e : v) entries.push_back(&e);
    // Go prints maps in key order; ordered maps already are.
    if constexpr (!requires { typename T::key_compare; }) {
        std::sort(entries.begin(), entries.end(),
                  [](const Entry* a, const Entry* b) { return a->first < b->first; });
    }
    out += "map[";
    bool first = true;
    for (const Entry* e : entries) {
        if (!first) out += ' ';
        first = false;
        format_value(out, e->first, spec);
        out += ':';
        format_value(out, e->second, spec);
    }
    out += ']';
}

template <class T>
void write_record(std::string& out, const T& v, const FormatSpec& spec) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... fields) {
            auto one = [&](const auto& f) {
                if (!first) out += ' ';
                first = false;
                if (spec.plus) {
                    out += f.name;
                    out += ':';
                }
                format_value(out, f.value, spec);
            };
            (one(fields), ...);
        },
        v.fields());
    out += '}';
}

template <class T>
void write_json(std::string& out, const T& v, const FormatSpec& spec) {
    if (v.is_boolean()) {
        write_bool(out, v.template get<bool>(), spec);
    } else if (v.is_number()) {
        write_float(out, v.template get<double>(), false, spec);
    } else if (v.is_string()) {
        write_text(out, v.template get_ref<const std::string&>(), spec);
    } else if (v.is_array()) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            format_value(out, v[i], spec);
        }
        out += ']';
    } else if (v.is_object()) {
        std::vector<std::pair<std::string, const T*>> members;
        for (const auto& item : v.items()) members.emplace_back(item.key(), &item.value());
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out += "map[";
        for (size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ' ';
            write_text(out, members[i].first, spec);
            out += ':';
            format_value(out, *members[i].second, spec);
        }
        out += ']';
    } else {
        write_nil(out, spec);  // null (or a discarded value)
    }
}

template <class>
inline constexpr bool unsupported = false;

template <class T>
void format_value(std::string& out, const T& v, const FormatSpec& spec) {
    if constexpr (std::is_same_v<T, Error>) {
        write_error(out, v, spec);
    } else if constexpr (std::is_same_v<T, bool>) {
        write_bool(out, v, spec);
    } else if constexpr (std::is_same_v<T, char>) {
        write_text(out, std::string_view(&v, 1), spec);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_signed_v<T>) {
            // Negating in the unsigned type keeps the most negative value exact.
            unsigned long long m = static_cast<unsigned long long>(v);
            write_int(out, v < 0, v < 0 ? 0 - m : m, spec);
        } else {
            write_int(out, false, v, spec);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        write_float(out, static_cast<double>(v), std::is_same_v<T, float>, spec);
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        if (v == nullptr) {
            write_nil(out, spec);
        } else {
            write_text(out, v, spec);
        }
    } else if constexpr (JsonValue<T>) {
        write_json(out, v, spec);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        write_text(out, std::string_view(v), spec);
    } else if constexpr (is_duration<T>::value) {
        write_duration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v), spec);
    } else if constexpr (Stringer<T>) {
        write_text(out, v.String(), spec);
    } else if constexpr (Record<T>) {
        write_record(out, v, spec);
    } else if constexpr (is_optional<T>::value) {
        if (v) {
            format_value(out, *v, spec);
        } else {
            write_nil(out, spec);
        }
    } else if constexpr (MapLike<T>) {
        write_map(out, v, spec);
    } else if constexpr (Sequence<T>) {
        write_sequence(out, v, spec);
    } else {
        static_assert(unsupported<T>,
                      "orso::format cannot print this type: give it String() or ORSO_FIELDS");
    }
}

// A type-erased argument.
struct Arg {
    const void* value = nullptr;
    void (*write)(std::string&, const void*, const FormatSpec&) = nullptr;
    const Error* error = nullptr;  // set when the argument is an Error, for %w
};

template <class T>
void write_erased(std::string& out, const void* value, const FormatSpec& spec) {
    format_value(out, *static_cast<const T*>(value), spec);
}

template <class T>
Arg make_arg(const T& v) {
    if constexpr (std::is_same_v<T, Error>) {
        return {&v, &write_erased<T>, &v};
    } else {
        return {&v, &write_erased<T>, nullptr};
    }
}

// Formats fmt with args. When cause is given, the first Error passed to %w is stored there.
std::string vformat(std::string_view fmt, std::span<const Arg> args, Error* cause);

}  // namespace format_detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    const format_detail::Arg list[] = {format_detail::make_arg(args)..., format_detail::Arg{}};
    return format_detail::vformat(fmt, std::span(list, sizeof...(Args)), nullptr);
}

// A new Error with the formatted message. A %w argument (an Error) prints as its message and,
// for the first %w, becomes the new error's cause, so is() and is_errno() see through it.
template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
    const format_detail::Arg list[] = {format_detail::make_arg(args)..., format_detail::Arg{}};
    Error cause;
    std::string message = format_detail::vformat(fmt, std::span(list, sizeof...(Args)), &cause);
    return Error(std::move(message), std::move(cause));
}

}  // namespace orso

// ORSO_FIELDS(a, b, c) inside a struct: the record prints as {a b c} with %v and
// {a:.. b:.. c:..} with %+v, fields in the order given.
#define ORSO_FIELDS(...)                                                  \
    auto fields() const {                                                 \
        return std::make_tuple(ORSO_FOR_EACH_(ORSO_FIELD_, __VA_ARGS__)); \
    }

#define ORSO_FIELD_(f) ::orso::field(#f, f)
// Applies macro to each argument, separated by commas (up to 64 arguments).
#define ORSO_FOR_EACH_(macro, ...) __VA_OPT__(ORSO_EXPAND_(ORSO_FOR_EACH_STEP_(macro, __VA_ARGS__)))
#define ORSO_FOR_EACH_STEP_(macro, first, ...) \
    macro(first) __VA_OPT__(, ORSO_FOR_EACH_AGAIN_ ORSO_PARENS_(macro, __VA_ARGS__))
#define ORSO_FOR_EACH_AGAIN_() ORSO_FOR_EACH_STEP_
#define ORSO_PARENS_ ()
#define ORSO_EXPAND_(...) ORSO_EXPAND3_(ORSO_EXPAND3_(ORSO_EXPAND3_(ORSO_EXPAND3_(__VA_ARGS__))))
#define ORSO_EXPAND3_(...) ORSO_EXPAND2_(ORSO_EXPAND2_(ORSO_EXPAND2_(ORSO_EXPAND2_(__VA_ARGS__))))
#define ORSO_EXPAND2_(...) ORSO_EXPAND1_(ORSO_EXPAND1_(ORSO_EXPAND1_(ORSO_EXPAND1_(__VA_ARGS__))))
#define ORSO_EXPAND1_(...) __VA_ARGS__
