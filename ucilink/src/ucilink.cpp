// UCI over the system bus. Each bus call gets a connection of its own; one call at a time per
// process.
#include "ucilink.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orso/blobmsg_json.h"
#include "orso/ubus.h"
#include "orsolog.h"

namespace {

using nlohmann::ordered_json;
namespace ubus = orso::ubus;

// Every bus call waits at most five seconds for its reply; the test of a silent object expects the
// timeout to arrive after about 5000 ms.
constexpr std::chrono::milliseconds kCallTimeout{5000};

// Held across each whole ubus_call, so calls from several threads run one after another: two calls
// to handlers that each take 300 ms take at least 600 ms in all.
std::mutex call_mutex;

// Texts logged before their null check print as the C library prints a null "%s".
const char* printable(const char* text) {
    return text ? text : "(null)";
}

// The text as a JSON object; none when it is not one.
std::optional<ordered_json> parse_object(const char* text) {
    // Parsing with exceptions off yields a discarded value on malformed text, which is not an
    // object, so "{\"a\":" and valid non-objects such as "[1]" both give none.
    ordered_json value = ordered_json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    return value;
}

// Compact text of a request; none when a caller's text in it is not valid UTF-8.
std::optional<std::string> serialize(const ordered_json& request) {
    try {
        // dump throws type_error on a string that is not valid UTF-8; config comes straight from
        // the caller unchecked, so this can fail even though values_json was parsed.
        return request.dump();
    } catch (const ordered_json::type_error&) {
        return std::nullopt;
    }
}

// The member key of object when it is a string.
std::optional<std::string> string_member(const ordered_json& object, const char* key) {
    // A member of another type counts as missing: {".name":5} is rejected like an absent name.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Status of one uci call and, when the reply carried data, its text.
struct UciResult {
    int status;
    std::optional<std::string> reply;
};

// One call of the uci object; the reply text is copied out and released here.
UciResult call_uci(const char* method, const char* request) {
    char* reply = nullptr;
    UciResult result{ubus_call(nullptr, "uci", method, request, &reply), std::nullopt};
    // The text is copied before the free; free of a null pointer does nothing, so the no-data case
    // needs no branch.
    if (reply) result.reply = reply;
    free(reply);
    return result;
}

}  // namespace

extern "C" {

int ubus_call(const char* socket, const char* object, const char* method, const char* args,
              char** reply) {
    *reply = nullptr;
    // The lock is declared before bus, so the connection is destroyed before the lock is released.
    std::lock_guard lock(call_mutex);

    // A new connection for each call; a null socket selects the default socket.
    std::unique_ptr<ubus::Bus> bus = ubus::connect(socket);
    if (!bus) {
        log_error("ubus_call: Failed to connect to UBus: %s",
                  ubus::strerror(ubus::connection_failed));
        return ubus::connection_failed;
    }
    // The lookup comes before parsing args, so an unknown object reports not_found even when args
    // are also malformed; neither failure reaches the object.
    if (int status = bus->lookup(object); status != ubus::ok) {
        log_error("ubus_call: Failed to find object '%s': %s", object, ubus::strerror(status));
        return status;
    }
    // Null args send an empty object, which the handler receives as {}.
    ordered_json message = ordered_json::object();
    if (args) {
        std::optional<ordered_json> parsed = parse_object(args);
        if (!parsed) {
            log_error("ubus_call: Failed to parse signature JSON");
            return ubus::invalid_argument;
        }
        message = std::move(*parsed);
    }
    ubus::Reply answer = bus->call(object, method, message, kCallTimeout);
    // The reply text is tab-indented with doubles printed to six decimals (1.5 becomes 1.500000),
    // and is filled whenever data came back, even with a failing status.
    if (answer.data) *reply = strdup(ubus::format_blobmsg_json(*answer.data).c_str());
    // Success logs nothing; the layout test expects no log lines at all.
    if (answer.status != ubus::ok) {
        log_error("ubus_call: Failed to invoke method '%s' on object '%s': %s", method, object,
                  ubus::strerror(answer.status));
    }
    return answer.status;
}

// Needs a string ".name"; sends {"config","section","values"} to uci set, every member except
// ".name" and ".type" becoming an option value.
int ubus_uci_set(const char* config, const char* values_json) {
    log_debug("ubus_uci_set: Starting with config='%s', values_json='%s'", printable(config),
              printable(values_json));
    if (!config || !values_json) {
        log_error("ubus_uci_set: 'config' and 'values_json' are mandatory parameters.");
        return ubus::invalid_argument;
    }
    std::optional<ordered_json> section = parse_object(values_json);
    if (!section) {
        log_error("ubus_uci_set: Failed to parse 'values_json'.");
        return ubus::invalid_argument;
    }
    log_debug("ubus_uci_set: Parsed values_json successfully.");
    std::optional<std::string> name = string_member(*section, ".name");
    if (!name) {
        log_error("ubus_uci_set: '.name' is a mandatory field and must be a string.");
        return ubus::invalid_argument;
    }
    log_debug("ubus_uci_set: Extracted section name: '%s'", name->c_str());

    ordered_json values = ordered_json::object();
    // {".name":"lan",".type":"interface","proto":"dhcp"} becomes section "lan" with values
    // {"proto":"dhcp"}.
    for (const auto& member : section->items()) {
        if (member.key() != ".name" && member.key() != ".type")
            values[member.key()] = member.value();
    }
    std::optional<std::string> request =
        serialize({{"config", config}, {"section", *name}, {"values", values}});
    if (!request) {
        log_error("ubus_uci_set: Failed to serialize signature JSON.");
        return ubus::unknown_error;
    }
    log_debug("ubus_uci_set: Generated signature_str: '%s'", request->c_str());

    // The set reply text is not used; only the status is returned.
    int status = call_uci("set", request->c_str()).status;
    if (status != ubus::ok) {
        log_error("ubus_uci_set: ubus 'set' call failed: %s", ubus::strerror(status));
    } else {
        log_debug("ubus_uci_set: ubus 'set' call succeeded.");
    }
    return status;
}

// Three calls, each on its own connection: add creates a section of ".type" and returns its
// generated name, rename applies ".name" when one is given, and ubus_uci_set writes the options
// under the final name. A failure in a later step returns its status without undoing the earlier
// steps.
int ubus_uci_add(const char* config, const char* values_json) {
    log_debug("ubus_uci_add: Starting with config='%s', values_json='%s'", printable(config),
              printable(values_json));
    if (!config || !values_json) {
        log_error("ubus_uci_add: 'config' and 'values_json' are mandatory parameters.");
        return ubus::invalid_argument;
    }
    std::optional<ordered_json> section = parse_object(values_json);
    if (!section) {
        log_error("ubus_uci_add: Failed to parse 'values_json'.");
        return ubus::invalid_argument;
    }
    log_debug("ubus_uci_add: Parsed values_json successfully.");
    std::optional<std::string> type = string_member(*section, ".type");
    if (!type) {
        log_error("ubus_uci_add: '.type' is a mandatory field and must be a string.");
        return ubus::invalid_argument;
    }
    log_debug("ubus_uci_add: Extracted .type: '%s'", type->c_str());
    std::optional<std::string> wanted_name = string_member(*section, ".name");
    if (wanted_name) {
        log_debug("ubus_uci_add: Extracted .name: '%s'", wanted_name->c_str());
    } else {
        log_debug("ubus_uci_add: No .name provided; will use section name from 'add' call.");
    }

    // add gets only config and type; the options follow in the set call.
    std::optional<std::string> request = serialize({{"config", config}, {"type", *type}});
    if (!request) {
        log_error("ubus_uci_add: Failed to serialize signature JSON.");
        return ubus::unknown_error;
    }
    log_debug("ubus_uci_add: Generated signature_str for 'add' call: '%s'", request->c_str());
    UciResult added = call_uci("add", request->c_str());
    if (added.status != ubus::ok) {
        log_error("ubus_uci_add: ubus 'add' call failed: %s", ubus::strerror(added.status));
        return added.status;
    }
    log_debug("ubus_uci_add: ubus 'add' call succeeded. Response: '%s'",
              printable(added.reply ? added.reply->c_str() : nullptr));

    // A reply without data counts as unparsable and returns invalid_argument, while a parsed reply
    // without a string "section" returns unknown_error.
    std::optional<ordered_json> response =
        added.reply ? parse_object(added.reply->c_str()) : std::nullopt;
    if (!response) {
        log_error("ubus_uci_add: Failed to parse response JSON.");
        return ubus::invalid_argument;
    }
    auto generated = response->find("section");
    if (generated == response->end() || !generated->is_string()) {
        log_error("ubus_uci_add: 'section' not found in response.");
        return ubus::unknown_error;
    }
    // Moving out of response is harmless because response is not read again.
    std::string section_name = std::move(generated->get_ref<std::string&>());
    log_debug("ubus_uci_add: Obtained section name: '%s'", section_name.c_str());

    if (wanted_name) {
        std::optional<std::string> rename =
            serialize({{"config", config}, {"section", section_name}, {"name", *wanted_name}});
        if (!rename) {
            log_error("ubus_uci_add: Failed to serialize rename signature JSON.");
            return ubus::unknown_error;
        }
        log_debug("ubus_uci_add: Generated signature_str for 'rename' call: '%s'", rename->c_str());
        int status = call_uci("rename", rename->c_str()).status;
        if (status != ubus::ok) {
            log_error("ubus_uci_add: ubus 'rename' call failed: %s", ubus::strerror(status));
            return status;
        }
        log_debug("ubus_uci_add: ubus 'rename' call succeeded.");
        section_name = std::move(*wanted_name);
        log_debug("ubus_uci_add: Updated section name to: '%s'", section_name.c_str());
    }

    // values keeps ".type" (set drops it) and gains ".name" only when absent:
    // {".type":"interface","proto":"dhcp"} with add reply {"section":"s1"} is set as section "s1";
    // with ".name":"lan" given, rename has already made "lan" the section name.
    ordered_json values = *section;
    if (!values.contains(".name")) {
        values[".name"] = section_name;
        log_debug("ubus_uci_add: Added '.name' to values: '%s'", section_name.c_str());
    } else {
        log_debug("ubus_uci_add: '.name' already exists in values; no need to add.");
    }
    std::optional<std::string> values_text = serialize(values);
    if (!values_text) {
        log_error("ubus_uci_add: Failed to serialize values for set.");
        return ubus::unknown_error;
    }
    log_debug("ubus_uci_add: Serialized values_json_for_set: '%s'", values_text->c_str());

    // ubus_uci_set parses the text again and validates it as a caller would; call_mutex is not
    // held here, so its ubus_call can take it.
    int status = ubus_uci_set(config, values_text->c_str());
    if (status != ubus::ok) {
        log_error("ubus_uci_add: ubus_uci_set failed: %s", ubus::strerror(status));
    } else {
        log_debug("ubus_uci_add: ubus_uci_set call succeeded.");
    }
    return status;
}

// Runs uci commit and, only when it succeeds, uci reload_config; either failure returns its
// status, and the reply texts are only logged.
int ubus_uci_commit(const char* config) {
    log_debug("ubus_uci_commit: Starting commit for config '%s' via UBus.", printable(config));
    if (!config) {
        log_error("ubus_uci_commit: 'config' is a mandatory parameter.");
        return ubus::invalid_argument;
    }
    std::optional<std::string> request = serialize({{"config", config}});
    if (!request) {
        log_error("ubus_uci_commit: Failed to serialize signature JSON.");
        return ubus::unknown_error;
    }
    log_debug("ubus_uci_commit: Generated signature_str: '%s'", request->c_str());

    UciResult commit = call_uci("commit", request->c_str());
    if (commit.status != ubus::ok) {
        log_error("ubus_uci_commit: ubus 'commit' call failed: %s", ubus::strerror(commit.status));
        return commit.status;
    }
    log_debug("ubus_uci_commit: ubus 'commit' call succeeded.");
    if (commit.reply) log_debug("ubus_uci_commit: commit response: '%s'", commit.reply->c_str());

    // A null request sends reload_config an empty object as arguments.
    UciResult reload = call_uci("reload_config", nullptr);
    if (reload.status != ubus::ok) {
        log_error("ubus_uci_commit: ubus 'reload_config' call failed: %s",
                  ubus::strerror(reload.status));
        return reload.status;
    }
    log_debug("ubus_uci_commit: ubus 'reload_config' call succeeded.");
    if (reload.reply) {
        log_debug("ubus_uci_commit: reload_config response: '%s'", reload.reply->c_str());
    }
    return ubus::ok;
}

// The section name comes from "name" first and ".name" only when "name" is not a string.
int ubus_uci_delete(const char* config, const char* values_json) {
    log_debug("ubus_uci_delete: Starting with config='%s', values_json='%s'", printable(config),
              printable(values_json));
    if (!config || !values_json) {
        log_error("ubus_uci_delete: 'config' and 'values_json' are mandatory parameters.");
        return ubus::invalid_argument;
    }
    std::optional<ordered_json> section = parse_object(values_json);
    if (!section) {
        log_error("ubus_uci_delete: Failed to parse 'values_json'.");
        return ubus::invalid_argument;
    }
    log_debug("ubus_uci_delete: Parsed values_json successfully.");
    std::optional<std::string> name = string_member(*section, "name");
    if (!name) name = string_member(*section, ".name");
    if (!name) {
        log_error("ubus_uci_delete: 'name' or '.name' is a mandatory field and must be a string.");
        return ubus::invalid_argument;
    }
    log_debug("ubus_uci_delete: Extracted section name: '%s'", name->c_str());

    // One delete call; option null deletes the whole section.
    auto delete_one = [&](const std::string* option) {
        ordered_json request = {{"config", config}, {"section", *name}};
        if (option) request["option"] = *option;
        std::optional<std::string> text = serialize(request);
        if (!text) {
            log_error("ubus_uci_delete: Failed to serialize signature JSON.");
            // Both returns must deduce the same type, so the status constant is cast to int like
            // the other return.
            return static_cast<int>(ubus::unknown_error);
        }
        log_debug("ubus_uci_delete: Generated signature_str: '%s'", text->c_str());
        int status = call_uci("delete", text->c_str()).status;
        if (status != ubus::ok) {
            log_error("ubus_uci_delete: ubus 'delete' call failed: %s", ubus::strerror(status));
        } else {
            log_debug("ubus_uci_delete: ubus 'delete' call succeeded.");
        }
        return status;
    };

    // A missing or non-array "options" deletes the whole section: {"name":"lan","options":"proto"}
    // removes all of lan.
    auto options = section->find("options");
    if (options == section->end() || !options->is_array()) {
        log_debug("ubus_uci_delete: Deleting entire section '%s'", name->c_str());
        return delete_one(nullptr);
    }
    // Non-string elements are logged and skipped; the first failed delete stops the loop and
    // leaves the options already deleted gone; an empty array makes no call and returns ok.
    for (const ordered_json& element : *options) {
        if (!element.is_string()) {
            log_error("ubus_uci_delete: Option value is not a string.");
            continue;
        }
        const std::string& option = element.get_ref<const std::string&>();
        log_debug("ubus_uci_delete: Deleting option '%s' in section '%s'", option.c_str(),
                  name->c_str());
        if (int status = delete_one(&option); status != ubus::ok) return status;
    }
    return ubus::ok;
}

}  // extern "C"
