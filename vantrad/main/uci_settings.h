// The controller settings from UCI: the configuration "vantrad" (section "globals", written by
// the management agent) read through the ubus bridge into the "runtime" section of the store.
//
//   option       field            reading
//   sio_url      SioURL           text
//   mac_address  MacID            text
//   tenant_id    TenantID         text
//   tls_skip_verify TLSSkipVerify truth value ("1", "on", "yes", "true" / "", "0", "no", ...)
//
// An option missing from UCI leaves its field as it is.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ubus_bridge/client.h"
#include "orso/result.h"
#include "runtime/context.h"
#include "specs/json_fields.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::main {

// The result of the `uci` service's `get`: options by section name, UCI's own members (".name",
// ".type", ...) included.
struct uciGetResponse {
    std::map<std::string, std::map<std::string, specs::Json>> Values;
};

// Decodes the JSON text of a `get` result as Go's decoder reads it into uciGetResponse.
orso::Result<uciGetResponse> decodeUciGet(std::string_view text);

// The settings one section offers; an option that is absent or unreadable stays empty.
struct RuntimeValues {
    std::optional<std::string> SioURL;
    std::optional<std::string> MacID;
    std::optional<std::string> TenantID;
    std::optional<bool> TLSSkipVerify;
};

// The values of the first section (in key order) that carries a readable setting, and whether
// there was one.
std::pair<RuntimeValues, bool> extractRuntimeConfig(
    const std::map<std::string, std::map<std::string, specs::Json>>& values);

// A text from a JSON value: strings as they are, numbers in decimal (the shortest form that
// reads back the same, without exponent); anything else is not readable (second false).
std::pair<std::string, bool> readString(const specs::Json& v);

// A truth value from a JSON value: booleans, numbers (not 0), and texts that are, lower-cased and
// trimmed, "1", "on", "yes", "true" or "", "0", "no", "off", "false"; anything else is not
// readable (second false).
std::pair<bool, bool> readBool(const specs::Json& v);

// True when a value that is there differs from its field.
bool needsRuntimeUpdate(const store::RuntimeConfig& cur, const RuntimeValues& v);

// The mutator: writes the values that are there into their fields.
orso::Error applyRuntime(store::RuntimeConfig& cfg, const RuntimeValues& v);

// Reads "vantrad" through bus (limited to 5 s; null: no client) and updates rt when a value
// differs.
orso::Error syncRuntimeFromUCI(const runtime::Context& ctx,
                               const std::shared_ptr<const ubus_bridge::Caller>& bus,
                               const store::Handle<store::RuntimeConfig>& rt);

}  // namespace vantra::main
