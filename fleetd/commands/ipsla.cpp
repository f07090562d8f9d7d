// The controller's complete set of IP SLA profiles and operations, made true in "ipslamon".
// Only sections the controller created (option controller '1') are ever changed or deleted.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "commands/commands.h"
#include "fields.h"
#include "orso/ubus.h"
#include "orsolog.h"
#include "ucilink.h"

namespace fleetd {
namespace {

constexpr const char* kConfig = "ipslamon";

// Describes one payload array and the UCI sections it becomes, so that apply_kind, section_values
// and delete_stale treat profiles and ops with the same code.
struct SectionKind {
    const char* array;  // the payload's member
    const char* type;   // the UCI section type
    const char* what;   // in the log lines
    std::vector<const char*> fields;  // copied as options, in this order
    bool names_profile;               // carries the "threshold_profile" it is judged by
};

const SectionKind kProfiles = {"threshold_profiles", "threshold_profile", "threshold profile",
                               {"latency_ms", "jitter_ms", "loss_pct", "fail_consecutive", "pass_consecutive"},
                               false};
const SectionKind kOps = {"ops", "op", "op",
                          {"type", "target", "payload_bytes", "timeout_ms", "interval_ms", "warmup_skips",
                           "start_jitter_ms", "bind_if", "dst_port"},
                          true};

using Names = std::unordered_set<std::string>;

// The run reads a snapshot of the config and decides set, add and delete from it; a second payload
// running at the same time would act on a stale snapshot.
std::mutex ipsla_lock;  // whole runs, one after the other

// A field as UCI option text: strings as they are, integers and booleans as unsigned decimals,
// fractional numbers as "%g".
std::optional<std::string> option_text(const Json& element, const char* field) {
    const Json* value = find_field(element, field);
    // Fractional numbers are handled here first; "%g" keeps six significant digits, so 0.25
    // becomes "0.25" and 1234567.5 becomes "1.23457e+06".
    if (value != nullptr && value->is_number_float()) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", value->get<double>());
        return text;
    }
    return field_as_text(element, field);
}

// A field that is missing or gives no text is left out of the section, and every section is
// stamped controller "1", the mark later runs require before they change or delete it.
Json section_values(const std::string& name, const SectionKind& kind, const Json& element) {
    Json values = {{".name", name}, {".type", kind.type}};
    for (const char* field : kind.fields) {
        if (std::optional<std::string> text = option_text(element, field)) values[field] = std::move(*text);
    }
    // Only a string threshold_profile is copied; any other value is dropped without a log.
    if (kind.names_profile) {
        if (const std::string* profile = text_field(element, "threshold_profile")) values["threshold_profile"] = *profile;
    }
    values["controller"] = "1";
    return values;
}

// Adds or updates one section; true when UCI was changed.
bool upsert(const Json& current, const std::string& name, const SectionKind& kind, const Json& element) {
    // A section of this name without a true controller option is left as it is.
    const Json* existing = table_field(current, name);
    if (existing != nullptr && !boolean_field(*existing, "controller")) {
        log_warn("Skipping section '%s' (sanitized '%s') with type '%s' because it is not controller-managed.",
                 name.c_str(), name.c_str(), kind.type);
        return false;
    }
    std::string text;
    // dump throws on strings holding invalid UTF-8, which skips only this section.
    try {
        text = section_values(name, kind, element).dump();
    } catch (const Json::exception&) {
        log_error("Failed to serialize UCI values for section '%s'.", name.c_str());
        return false;
    }
    // Set or add is chosen from the snapshot read before any change in this run.
    const bool update = existing != nullptr;
    int rc = update ? ubus_uci_set(kConfig, text.c_str()) : ubus_uci_add(kConfig, text.c_str());
    if (rc != 0) {
        log_error("Failed to %s section '%s' (sanitized '%s') in config '%s': %s", update ? "update" : "add",
                  name.c_str(), name.c_str(), kConfig, orso::ubus::strerror(rc));
        return false;
    }
    return true;
}

// Upserts every well-named element of one payload array; returns whether anything changed and
// records the names seen (a skipped non-controller section counts as seen, so it is kept).
bool apply_kind(const Json& current, const Json& elements, const SectionKind& kind, Names& seen) {
    bool changed = false;
    for (const Json& element : elements) {
        // Elements that are not objects are skipped without a log and are not recorded in seen.
        if (!element.is_object()) continue;
        if (find_field(element, "name") == nullptr) {
            log_error("process_ipsla_ops: %s missing 'name'.", kind.what);
            continue;
        }
        const std::string* name = text_field(element, "name");
        if (name == nullptr || name->empty()) {
            log_error("process_ipsla_ops: %s has invalid name.", kind.what);
            continue;
        }
        // The first element with a name wins; later ones are logged and ignored, and because the
        // name is already in seen, its section survives delete_stale.
        if (!seen.insert(*name).second) {
            log_error("process_ipsla_ops: duplicate %s name '%s'.", kind.what, name->c_str());
            continue;
        }
        // The |= keeps every element running after an earlier one has changed UCI.
        changed |= upsert(current, *name, kind, element);
    }
    return changed;
}

// Deletes the controller-managed sections of the two kinds that the payload no longer names.
bool delete_stale(const Json& current, const Names& profiles, const Names& ops) {
    bool changed = false;
    // Works from the snapshot read before the upserts, so sections added in this run are not in it
    // and cannot be deleted here.
    for (const auto& [name, section] : current.items()) {
        if (!section.is_object() || !boolean_field(section, "controller")) continue;
        const std::string* type = text_field(section, ".type");
        if (type == nullptr) continue;
        // Each type is checked against its own names: a controller op named "wan" is deleted when
        // ops lacks "wan", even if a profile is called "wan"; sections of other types are kept.
        const Names* wanted = *type == kProfiles.type ? &profiles : *type == kOps.type ? &ops : nullptr;
        if (wanted == nullptr || wanted->contains(name)) continue;
        const std::string text = Json{{".name", name}}.dump();
        if (int rc = ubus_uci_delete(kConfig, text.c_str()); rc != 0) {
            log_error("Failed to delete section '%s' from config '%s': %s", name.c_str(), kConfig,
                      orso::ubus::strerror(rc));
            // A failed delete is logged, counts as no change, and the remaining sections are still
            // checked.
            continue;
        }
        changed = true;
    }
    return changed;
}

// The current sections of "ipslamon" by name; none when they cannot be read (logged).
std::optional<Json> read_current() {
    const std::string args = Json{{"config", kConfig}}.dump();
    char* raw = nullptr;
    int rc = ubus_call(nullptr, "uci", "get", args.c_str(), &raw);
    // The reply is wrapped for freeing before rc is checked, so it is released on every return
    // path.
    std::unique_ptr<char, decltype(&std::free)> reply(raw, &std::free);
    if (rc != 0) {
        log_error("process_ipsla_ops: Failed to retrieve '%s' config via ubus: %s", kConfig, orso::ubus::strerror(rc));
        return std::nullopt;
    }
    // A successful call with no reply text is treated as unparsable.
    std::optional<Json> answer = reply ? parse_json(reply.get()) : std::nullopt;
    if (!answer || !answer->is_object()) {
        log_error("process_ipsla_ops: Failed to parse existing UCI config JSON.");
        return std::nullopt;
    }
    const Json* values = table_field(*answer, "values");
    if (values == nullptr) {
        log_error("process_ipsla_ops: UCI response missing 'values' object.");
        return std::nullopt;
    }
    // Only the values object is kept: section names mapped to their options, which the later steps
    // look up by name.
    return *values;
}

}  // namespace

void ipsla(const Payload& payload) {
    if (!payload) {
        log_error("process_ipsla_ops: payload is NULL");
        return;
    }
    // Locking a std::mutex can throw std::system_error, so the lock is taken inside try into a
    // unique_lock declared outside it, which then holds the mutex until the function returns.
    std::unique_lock<std::mutex> held;
    try {
        held = std::unique_lock(ipsla_lock);
    } catch (const std::system_error& e) {
        log_error("process_ipsla_ops: failed to acquire mutex (%d)", e.code().value());
        return;
    }
    std::optional<Json> message = parse_json(*payload);
    if (!message || !message->is_object()) {
        log_error("process_ipsla_ops: Failed to parse payload JSON.");
        return;
    }
    const Json* profiles = find_field(*message, kProfiles.array);
    const Json* ops = find_field(*message, kOps.array);
    // Both arrays must be present: a payload missing one changes nothing, while two empty arrays
    // delete every controller section of both types.
    if (profiles == nullptr || !profiles->is_array() || ops == nullptr || !ops->is_array()) {
        log_error("process_ipsla_ops: 'threshold_profiles' or 'ops' missing or not arrays.");
        return;
    }
    std::optional<Json> current = read_current();
    if (!current) return;

    Names profile_names;
    Names op_names;
    // Profiles are applied before ops, and all three steps run before the one commit.
    bool changed = apply_kind(*current, *profiles, kProfiles, profile_names);
    changed |= apply_kind(*current, *ops, kOps, op_names);
    changed |= delete_stale(*current, profile_names, op_names);

    // The commit happens only when some call changed UCI, so a run where nothing changed or every
    // call failed commits nothing.
    if (!changed) {
        log_info("process_ipsla_ops: No changes detected for config '%s'.", kConfig);
    } else if (int rc = ubus_uci_commit(kConfig); rc != 0) {
        log_error("process_ipsla_ops: Failed to commit config '%s': %s", kConfig, orso::ubus::strerror(rc));
    } else {
        log_info("process_ipsla_ops: Synchronized config '%s' with controller payload.", kConfig);
    }
}

}  // namespace fleetd
