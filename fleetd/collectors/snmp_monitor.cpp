/*
 * Keeps the monitored SNMP devices and polls them. apply parses the snmpmonitor payload into
 * SnmpDevice records through read_device and read_oids, capping each string, and replace swaps
 * each record into the table under mutex_ and registers a fresh repeating task for it. Each run
 * goes from publish_snmp_status to collect_snmp_status, which pings the device, opens a session
 * and does one GET per OID in read_oid, calling the library under lock_snmp_library. The
 * shared_ptr captured by the task keeps a record alive after it is replaced.
 */
#include "collectors/snmp_monitor.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <new>
#include <optional>

#include "collectors/collectors.h"
#include "commands/payload.h"
#include "orsolog.h"
#include "publish.h"
#include "snmp_session.h"
#include "topics.h"

namespace fleetd {
namespace {

// Caps applied by capped to the payload's strings, the same limits as in SnmpOid and SnmpDevice;
// longer input is cut, so a 20-character ip keeps its first 15.
constexpr size_t kIdMax = 63;
constexpr size_t kIpMax = 15;
constexpr size_t kVersionMax = 3;
constexpr size_t kCommunityMax = 63;
constexpr size_t kOidKeyMax = 63;
constexpr size_t kOidTextMax = 127;

// TimeTicks as whole seconds; any other type as the library prints it, less its type prefix
// ("INTEGER: 72" gives "72", "STRING: \"name\"" gives "\"name\"").
Json variable_value(const netsnmp_variable_list& variable) {
    // Ticks are hundredths of a second and the division truncates: 12345 ticks give 123 seconds.
    if (variable.type == ASN_TIMETICKS) {
        // Held in a long but unsigned: a 32-bit router's long would turn large counts negative.
        return static_cast<int64_t>(static_cast<unsigned long>(*variable.val.integer) / 100);
    }
    u_char* buffer = nullptr;
    size_t size = 0;
    size_t length = 0;
    // With allow_realloc set to 1 the printer grows buffer as needed and sets length to the
    // characters printed; it returns 0 on failure, and whatever was printed by then is still kept.
    int printed = sprint_realloc_value(&buffer, &size, &length, 1, variable.name, variable.name_length, &variable);
    std::string text = buffer != nullptr ? std::string(reinterpret_cast<char*>(buffer), length) : std::string();
    std::free(buffer);
    if (printed == 0) log_warn("SNMP value printer failed; kept %zu characters", text.size());
    // Only the first ": " is cut, so a later ": " inside the value stays; text without one is
    // returned whole.
    size_t prefix = text.find(": ");
    return prefix == std::string::npos ? text : text.substr(prefix + 2);
}

// One GET for the entry; every variable of the answer becomes {"key", "value"} in values.
void read_oid(void* session, const SnmpOid& entry, const SnmpDevice& device, Json& values) {
    // name_length enters as the array's capacity and comes back from snmp_parse_oid as the number
    // of sub-identifiers used.
    oid name[MAX_OID_LEN];
    size_t name_length = MAX_OID_LEN;
    SnmpPdu request;
    {
        // Parsing and building the request happen under the library lock; the block ends before
        // snmp_exchange, so the lock is not held while waiting on the network.
        std::unique_lock lock = lock_snmp_library();
        if (snmp_parse_oid(entry.oid.c_str(), name, &name_length) == nullptr) {
            snmp_perror("snmp_parse_oid");
            log_error("Failed to parse OID %s for device %s", entry.oid.c_str(), device.id.c_str());
            return;
        }
        request.reset(snmp_pdu_create(SNMP_MSG_GET));
        // A PDU that cannot take the variable is dropped, so the exchange below is skipped and the
        // status becomes STAT_ERROR.
        if (request && snmp_add_null_var(request.get(), name, name_length) == nullptr) request.reset();
    }
    SnmpPdu response;
    int status = request ? snmp_exchange(session, std::move(request), response) : STAT_ERROR;
    // A transport failure, a missing response and an error status from the agent each give one log
    // line and add nothing to values; the loop in collect_snmp_status still goes on to the next
    // OID.
    if (status != STAT_SUCCESS || !response || response->errstat != SNMP_ERR_NOERROR) {
        log_error("Error in SNMP response for OID %s on device %s", entry.key.c_str(), device.id.c_str());
        return;
    }
    // Printing the values uses the library as well, so it runs under the lock again.
    std::unique_lock lock = lock_snmp_library();
    for (const netsnmp_variable_list* variable = response->variables; variable != nullptr;
         variable = variable->next_variable) {
        Json element = Json::object();
        element["key"] = entry.key;
        element["value"] = variable_value(*variable);
        values.push_back(std::move(element));
    }
}

// Wraps one device status in the published shape {"devices": [status]}.
Json status_message(Json status) {
    Json message = Json::object();
    message["devices"] = Json::array({std::move(status)});
    return message;
}

// The task's body: when collect_snmp_status returns false nothing is published, otherwise the
// message goes to the device topic named after kSnmpTaskName.
void publish_snmp_status(const SnmpDevice& device, const std::atomic<bool>& cancelled) {
    Json message;
    if (collect_snmp_status(device, cancelled, message)) {
        publish_message(&message, device_topic("data", kSnmpTaskName));
    }
}

// The first max characters; shorter text is returned whole.
std::string capped(const std::string& text, size_t max) {
    return text.substr(0, max);
}

// Entries without both strings are left out; the others keep their order.
std::vector<SnmpOid> read_oids(const Json& list) {
    std::vector<SnmpOid> oids;
    for (const Json& element : list) {
        const std::string* key = text_field(element, "key");
        const std::string* text = text_field(element, "oid");
        if (key == nullptr || text == nullptr) continue;
        oids.push_back({capped(*key, kOidKeyMax), capped(*text, kOidTextMax)});
    }
    return oids;
}

// A record from one element of "SNMPDevices"; null (logged) when it is not one.
std::shared_ptr<const SnmpDevice> read_device(const Json& element) {
    if (!element.is_object()) {
        log_error("Invalid SNMP device format");
        return nullptr;
    }
    log_info("Processing SNMP device JSON");
    std::shared_ptr<SnmpDevice> device;
    try {
        device = std::make_shared<SnmpDevice>();
    } catch (const std::bad_alloc&) {
        log_error("Memory allocation error");
        return nullptr;
    }
    // A missing id, ip, version, community or OIDs, or OIDs that are not an array, drops the whole
    // device.
    const std::string* id = text_field(element, "deviceid");
    const std::string* ip = text_field(element, "ip");
    const std::string* version = text_field(element, "snmpversion");
    const std::string* community = text_field(element, "read_community");
    const Json* oids = find_field(element, "OIDs");
    if (id == nullptr || ip == nullptr || version == nullptr || community == nullptr || oids == nullptr ||
        !oids->is_array()) {
        log_error("Missing required fields in SNMP device JSON");
        return nullptr;
    }
    device->id = capped(*id, kIdMax);
    device->ip = capped(*ip, kIpMax);
    device->version = capped(*version, kVersionMax);
    device->community = capped(*community, kCommunityMax);
    try {
        // An empty OID list is accepted: the device is then pinged, a session opened, and it is
        // published with an empty values array.
        device->oids = read_oids(*oids);
    } catch (const std::bad_alloc&) {
        log_error("Memory allocation error for OIDs");
        return nullptr;
    }
    return device;
}

}  // namespace

// Device ids that share their first 36 characters give the same task id.
std::string snmp_task_id(std::string_view device_id) {
    return std::string(device_id.substr(0, kTaskIdMax));
}

SnmpDeviceTable::SnmpDeviceTable(TaskScheduler& tasks) : tasks_(tasks) {}

// Devices are applied one at a time in list order; an invalid element is skipped without undoing
// the earlier ones, and a later element with the same id replaces an earlier one.
void SnmpDeviceTable::apply(const Payload& payload) {
    std::optional<Json> message = payload_object(payload, nullptr, "Error parsing JSON");
    if (!message) return;
    const Json* devices = find_field(*message, "SNMPDevices");
    if (devices == nullptr || !devices->is_array()) {
        log_error("SNMPDevices not found in JSON");
        return;
    }
    for (const Json& element : *devices) {
        if (std::shared_ptr<const SnmpDevice> device = read_device(element)) replace(device);
    }
}

void SnmpDeviceTable::replace(const std::shared_ptr<const SnmpDevice>& device) {
    // id points into the record, which the caller's shared_ptr keeps alive for the whole call.
    const char* id = device->id.c_str();
    // Held across cancel and add, so two commands naming the same device leave one task.
    std::lock_guard lock(mutex_);
    log_info("Removing SNMP task for device ID: %s", id);
    // Not finding the id only gives a warning; a device's first command takes this path.
    auto held = devices_.find(device->id);
    if (held != devices_.end()) {
        // A run still going on keeps the old record through its task's function until it ends.
        if (tasks_.cancel_task(snmp_task_id(device->id))) log_info("Stopped task for device ID: %s", id);
        devices_.erase(held);
        log_info("Removed SNMP device with ID: %s", id);
    } else {
        log_warn("SNMP device with ID %s not found", id);
    }
    // emplace cannot meet an existing key here, as any earlier entry was erased above under the
    // same lock.
    devices_.emplace(device->id, device);
    log_info("Added SNMP device with ID: %s", id);
    // The task captures the shared_ptr itself, not the table entry, so later replacements do not
    // change what a running task reads.
    bool added = tasks_.add_task(
        snmp_task_id(device->id),
        [device](const std::atomic<bool>& cancelled) { publish_snmp_status(*device, cancelled); }, kSnmpTaskName,
        kSnmpPeriod, true);
    // The record stays in the table even when the scheduler refuses the task, so find still
    // returns it although nothing polls it.
    if (!added) log_warn("Task table full: SNMP device %s is not polled", id);
}

// Hands out the shared record, so the caller keeps it alive even if apply replaces it afterwards.
std::shared_ptr<const SnmpDevice> SnmpDeviceTable::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto held = devices_.find(id);
    return held == devices_.end() ? nullptr : held->second;
}

bool collect_snmp_status(const SnmpDevice& device, const std::atomic<bool>& cancelled, Json& message) {
    const char* id = device.id.c_str();
    log_info("Collecting SNMP monitor status for device %s", id);
    Json status = Json::object();
    status["deviceid"] = device.id;
    // An unreachable device is still reported: status down, no values, and true so that it is
    // published.
    if (!ping(device.ip)) {
        log_info("Device %s is not reachable (ping failed)", id);
        status["status"] = "down";
        message = status_message(std::move(status));
        return true;
    }
    log_info("Device %s is reachable (ping succeeded)", id);
    status["status"] = "up";

    // Checked only after a successful ping, so a device that is down with a bad version is still
    // published as down.
    std::optional<long> version = snmp_version(device.version);
    if (!version) {
        log_error("Unsupported SNMP version for device %s", id);
        return false;
    }
    // One session per run, used for every OID of the device.
    SnmpSession session = open_snmp_session(lock_snmp_library(), device.ip, *version, device.community);
    if (!session) {
        log_error("Failed to open SNMP session for device %s", device.ip.c_str());
        return false;
    }
    Json values = Json::array();
    // Cancellation is checked only between OIDs; a GET already under way is finished first.
    for (const SnmpOid& entry : device.oids) {
        // A replaced record's run ends here rather than publish what the controller no longer asks for.
        if (cancelled.load()) {
            log_info("SNMP monitor run for device %s stopped: its task was cancelled", id);
            return false;
        }
        read_oid(session.get(), entry, device, values);
    }
    status["values"] = std::move(values);
    message = status_message(std::move(status));
    log_info("Collected SNMP monitor status for device %s", id);
    return true;
}

void snmpmonitor(const Payload& payload) {
    // Lives for the whole process: tasks started from it may outlive any scope.
    static SnmpDeviceTable* table = new SnmpDeviceTable(scheduler());
    table->apply(payload);
}

}  // namespace fleetd
