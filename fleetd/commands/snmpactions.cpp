// The controller writes one value to one OID of a device on the router's networks.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/commands.h"
#include "commands/payload.h"
#include "fields.h"
#include "orsolog.h"
#include "snmp_session.h"

namespace fleetd {
namespace {

struct SetAction {
    std::string device_id;
    std::string ip;
    std::string version;
    std::string community;
    std::string oid;
    std::string type;
    std::string value;
};

// The action's members, all strings and all required; none when one is missing (logged).
std::optional<SetAction> read_action(const Payload& payload) {
    std::optional<Json> message =
        payload_object(payload, "Invalid JSON payload.\n", "Error parsing JSON payload.\n");
    if (!message) return std::nullopt;
    const Json* action = table_field(*message, "action");
    if (action == nullptr) {
        log_error("No action object in payload.\n");
        return std::nullopt;
    }
    bool complete = true;
    auto member = [&](const char* key) {
        const std::string* text = text_field(*action, key);
        complete = complete && text != nullptr;
        return text != nullptr ? *text : std::string();
    };
    SetAction set{
        member("deviceid"), member("ip"),   member("snmpversion"), member("write_community"),
        member("oid"),      member("type"), member("value")};
    if (!complete) {
        log_error("Missing required fields in payload.\n");
        return std::nullopt;
    }
    return set;
}

// The SET request for the action; null when the OID or the value cannot be read (printed or
// logged).
SnmpPdu set_request(const SetAction& set) {
    oid name[MAX_OID_LEN];
    size_t name_length = MAX_OID_LEN;
    std::unique_lock lock = lock_snmp_library();
    if (snmp_parse_oid(set.oid.c_str(), name, &name_length) == nullptr) {
        snmp_perror("snmp_parse_oid");
        return nullptr;
    }
    SnmpPdu request(snmp_pdu_create(SNMP_MSG_SET));
    if (!request) {
        log_error("Failed to create SNMP SET request for device %s\n", set.device_id.c_str());
        return nullptr;
    }
    // Only the first character of "type" counts ("integer" is "i"); an empty text gives a type the
    // library refuses.
    int added = snmp_add_var(request.get(), name, name_length, set.type[0], set.value.c_str());
    if (added != SNMPERR_SUCCESS) {
        log_error("Invalid value of type %s for OID %s on device %s: %s\n", set.type.c_str(),
                  set.oid.c_str(), set.device_id.c_str(), snmp_api_errstring(added));
        return nullptr;
    }
    return request;
}

// Sends the request and logs the device's answer.
void send_set(void* session, SnmpPdu request, const SetAction& set) {
    SnmpPdu response;
    int status = snmp_exchange(session, std::move(request), response);
    if (status != STAT_SUCCESS || !response) {
        std::unique_lock lock = lock_snmp_library();
        snmp_sess_perror("snmp_synch_response", snmp_sess_session(session));
        return;
    }
    if (response->errstat != SNMP_ERR_NOERROR) {
        log_error("Error in SNMP SET response: %s\n",
                  snmp_errstring(static_cast<int>(response->errstat)));
        return;
    }
    log_debug("SNMP SET successful for device %s\n", set.device_id.c_str());
}

}  // namespace

void snmpactions(const Payload& payload) {
    std::optional<SetAction> set = read_action(payload);
    if (!set) return;
    std::optional<long> version = snmp_version(set->version);
    if (!version) {
        log_error("Unsupported SNMP version for device %s\n", set->device_id.c_str());
        return;
    }
    SnmpSession session;
    {
        std::unique_lock lock = lock_snmp_library();
        session = open_snmp_session(lock, set->ip, *version, set->community);
        if (!session) snmp_perror("snmp_open");
    }
    if (!session) {
        log_error("Failed to open SNMP session for %s\n", set->ip.c_str());
        return;
    }
    if (SnmpPdu request = set_request(*set)) send_set(session.get(), std::move(request), *set);
}

}  // namespace fleetd
