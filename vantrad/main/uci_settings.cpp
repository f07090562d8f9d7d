/*
 * Reads the reply of UCI's get for the configuration "vantrad" into the runtime section of the
 * store. decodeUciGet turns the reply text into sections of raw JSON options. extractRuntimeConfig
 * picks one section through readString and readBool. needsRuntimeUpdate compares its values with
 * the stored snapshot, and applyRuntime writes them inside a store update. syncRuntimeFromUCI runs
 * that chain over one bounded bus call.
 */
#include "uci_settings.h"

#include <charconv>
#include <chrono>
#include <tuple>

#include "orso/format.h"
#include "specs/json_decode.h"

namespace vantra::main {

using namespace std::chrono_literals;
using specs::Json;

namespace {

using Section = std::map<std::string, Json>;

// Trims the same six whitespace characters from both ends; empty or all-whitespace input gives an
// empty string.
std::string trimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\n\v\f\r";
    size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(space) - first + 1));
}

// Absent and unreadable options both give nullopt, and either one leaves the store field as it is.
std::optional<std::string> optionText(const Section& section, const std::string& name) {
    auto it = section.find(name);
    if (it == section.end()) return std::nullopt;
    auto [text, ok] = readString(it->second);
    if (!ok) return std::nullopt;
    return text;
}

std::optional<bool> optionBool(const Section& section, const std::string& name) {
    auto it = section.find(name);
    if (it == section.end()) return std::nullopt;
    auto [value, ok] = readBool(it->second);
    if (!ok) return std::nullopt;
    return value;
}

// An absent value never differs, so a missing option alone never causes a store write.
template <class T>
bool differs(const std::optional<T>& value, const T& field) {
    return value && *value != field;
}

template <class T>
void assign(const std::optional<T>& value, T& field) {
    if (value) field = *value;
}

}  // namespace

orso::Result<uciGetResponse> decodeUciGet(std::string_view text) {
    using namespace specs::json_decode;
    auto parsed = Parse(text);
    if (!parsed) return parsed.error();
    Json& doc = *parsed;
    uciGetResponse out;
    // A null reply is an empty result, not an error.
    if (doc.is_null()) return out;
    if (!doc.is_object()) return TypeError(KindName(doc), "main.uciGetResponse", {});
    const auto at = Context{}.member("uciGetResponse", "values");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // KeyMatches also lets "VALUES" through, as the tests show; a repeated key merges into the
        // sections already decoded.
        if (!KeyMatches(it.key(), "values")) continue;
        Json& values = it.value();
        if (values.is_null()) {
            out.Values.clear();
            continue;
        }
        if (!values.is_object()) {
            return TypeError(KindName(values), "map[string]map[string]interface {}", at);
        }
        for (auto sec = values.begin(); sec != values.end(); ++sec) {
            // The entry is created before the null check, so a null section stays as an empty map.
            Section& section = out.Values[sec.key()];
            if (sec.value().is_null()) {
                section.clear();
                continue;
            }
            if (!sec.value().is_object()) {
                return TypeError(KindName(sec.value()), "map[string]interface {}", at);
            }
            for (auto opt = sec.value().begin(); opt != sec.value().end(); ++opt) {
                section[opt.key()] = std::move(opt.value());
            }
        }
    }
    return out;
}

std::pair<std::string, bool> readString(const Json& v) {
    if (v.is_string()) return {v.get<std::string>(), true};
    // Unsigned is checked before signed so that values past the signed 64-bit range, such as
    // 18446744073709551615, keep their digits.
    if (v.is_number_unsigned()) return {std::to_string(v.get<std::uint64_t>()), true};
    if (v.is_number_integer()) return {std::to_string(v.get<std::int64_t>()), true};
    if (v.is_number_float()) {
        char buf[400];  // the longest double written out in full is 309 digits and a sign
        // Fixed notation with no precision writes 1e21 as 1000000000000000000000 and 25.0 as 25.
        auto res = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
        return {std::string(buf, res.ptr), true};
    }
    return {{}, false};
}

std::pair<bool, bool> readBool(const Json& v) {
    if (v.is_boolean()) return {v.get<bool>(), true};
    if (v.is_number_unsigned()) return {v.get<std::uint64_t>() != 0, true};
    if (v.is_number_integer()) return {v.get<std::int64_t>() != 0, true};
    if (v.is_number_float()) return {v.get<double>() != 0, true};
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        for (char& c : s) {
            // Lower-casing comes before trimming: " YES " becomes "yes" and reads true.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        s = trimSpace(s);
        if (s == "1" || s == "on" || s == "yes" || s == "true") return {true, true};
        // Other texts, such as "2" or "maybe", fall through as unreadable.
        if (s.empty() || s == "0" || s == "no" || s == "off" || s == "false") return {false, true};
    }
    return {false, false};
}

std::pair<RuntimeValues, bool> extractRuntimeConfig(
    const std::map<std::string, std::map<std::string, Json>>& values) {
    // Sections come in key order. Of a_first, b_globals and c_later, a_first has only UCI's own
    // members and is passed over, so b_globals wins even though c_later also has a setting.
    for (const auto& [name, section] : values) {
        RuntimeValues v{optionText(section, "sio_url"), optionText(section, "mac_address"),
                        optionText(section, "tenant_id"), optionBool(section, "tls_skip_verify")};
        // One readable option, even the truth value alone, is enough to pick the section.
        if (v.TLSSkipVerify || v.SioURL || v.MacID || v.TenantID) return {v, true};
    }
    return {{}, false};
}

bool needsRuntimeUpdate(const store::RuntimeConfig& cur, const RuntimeValues& v) {
    return differs(v.SioURL, cur.SioURL) || differs(v.MacID, cur.MacID) ||
           differs(v.TenantID, cur.TenantID) || differs(v.TLSSkipVerify, cur.TLSSkipVerify);
}

orso::Error applyRuntime(store::RuntimeConfig& cfg, const RuntimeValues& v) {
    assign(v.SioURL, cfg.SioURL);
    assign(v.MacID, cfg.MacID);
    assign(v.TenantID, cfg.TenantID);
    assign(v.TLSSkipVerify, cfg.TLSSkipVerify);
    return {};
}

orso::Error syncRuntimeFromUCI(const runtime::Context& ctx,
                               const std::shared_ptr<const ubus_bridge::Caller>& bus,
                               const store::Handle<store::RuntimeConfig>& rt) {
    if (!bus) return orso::Error("ubus client unavailable");

    uciGetResponse got;
    // The limit is derived from ctx, so an earlier caller deadline, such as 300 ms in the tests,
    // ends the call sooner.
    auto [callCtx, release] = runtime::WithTimeout(ctx, 5s);
    auto [resp, err] = bus->Call(callCtx, "uci", "get", ubus_bridge::Json{{"config", "vantrad"}},
                                 ubus_bridge::decodeInto(got, decodeUciGet));
    release();
    if (err) return orso::errorf("ubus uci get vantrad: %w", err);

    // Plain variables: clang 14 cannot capture structured bindings in a lambda.
    RuntimeValues values;
    bool found = false;
    std::tie(values, found) = extractRuntimeConfig(got.Values);
    if (!found) return orso::Error("ubus uci get vantrad: missing runtime fields");
    // Checking first skips the write when nothing changed; in the tests, a second identical sync
    // leaves the generation at 1.
    if (!needsRuntimeUpdate(rt.Snapshot(), values)) return {};
    return rt.Update([&](store::RuntimeConfig& cfg) { return applyRuntime(cfg, values); }).second;
}

}  // namespace vantra::main
