// SNMP monitoring of devices on the router's networks: the "snmpmonitor" command keeps one record
// per device and a repeating task that pings the device, reads its OIDs with SNMP GET requests and
// publishes the result on "data/<tenant>/<mac>/snmpmonitor".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/commands.h"
#include "fields.h"
#include "scheduler.h"

namespace fleetd {

struct SnmpOid {
    std::string key;  // at most 63 characters
    std::string oid;  // numeric OID text, at most 127 characters
};

struct SnmpDevice {
    std::string id;         // at most 63 characters
    std::string ip;         // at most 15 characters
    std::string version;    // at most 3 characters: "1", "2c" or "3"
    std::string community;  // at most 63 characters
    std::vector<SnmpOid> oids;
};

inline constexpr const char* kSnmpTaskName = "snmpmonitor";
inline constexpr int64_t kSnmpPeriod = 60;
// Task ids the scheduler keeps are this long at most.
inline constexpr size_t kTaskIdMax = 36;

// The id of a device's task: the device id cut to the scheduler's id length.
[[nodiscard]] std::string snmp_task_id(std::string_view device_id);

// The monitored devices by id. A record is shared with the task that polls it, so a record
// replaced while a run of its task goes on stays alive until that run ends.
class SnmpDeviceTable {
  public:
    explicit SnmpDeviceTable(TaskScheduler& tasks);

    // The "snmpmonitor" command: every valid device of the list replaces the record of its id and
    // gets a fresh repeating task due at once; devices the list does not name stay monitored.
    void apply(const Payload& payload);

    // The record held for that device id; null when none.
    [[nodiscard]] std::shared_ptr<const SnmpDevice> find(const std::string& id) const;

  private:
    void replace(const std::shared_ptr<const SnmpDevice>& device);

    TaskScheduler& tasks_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const SnmpDevice>> devices_;
};

// One run for the device: {"devices": [{"deviceid", "status"[, "values"]}]}. False when nothing is
// to be published: the version is not one of "1", "2c", "3", no session could be opened, or the
// run was cancelled between two OIDs.
[[nodiscard]] bool collect_snmp_status(const SnmpDevice& device, const std::atomic<bool>& cancelled, Json& message);

// "snmpmonitor": the command on the agent's device table and scheduler.
void snmpmonitor(const Payload& payload);

}  // namespace fleetd
