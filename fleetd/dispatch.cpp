/*
 * Maps a topic's last element to a command handler from a fixed table and queues that handler as a
 * one-shot task holding its own copy of the payload. The task owns the copy, so it does not depend
 * on the caller's buffer after dispatch_message returns; unknown names and a full task table drop
 * the message with a printed or logged line.
 */
#include "dispatch.h"

#include <cstdio>
#include <new>
#include <string>

#include "collectors/snmp_monitor.h"
#include "orsolog.h"
#include "topics.h"
#include "unique.h"

namespace fleetd {
namespace {

// Looked up in this order, first exact match.
constexpr CommandRoute kRoutes[] = {
    {"remote_access", remote_access},
    {"firmware_upgrade", firmware_upgrade},
    {"actions", actions},
    {"snmpmonitor", snmpmonitor},
    {"snmpactions", snmpactions},
    {"ipsla", ipsla},
    {"devicetemplates", devicetemplates},
    {"bulk_config", bulk_config},
    {"conf_sync", conf_sync},
    {"conf_req", conf_req},
    {"conf_hints", conf_hints},
    {"vantra_conf", vantra_conf},
};

}  // namespace

// Linear scan of the twelve routes with exact comparison, so "conf_sync2" matches nothing rather
// than "conf_sync".
CommandHandler find_handler(std::string_view name) {
    for (const CommandRoute& route : kRoutes) {
        if (route.name == name) return route.handler;
    }
    return nullptr;
}

void dispatch_message(TaskScheduler& tasks, const char* topic, const void* payload, int length) {
    std::printf("Received message on topic '%s'\n", topic);
    std::string_view name = topic_name(topic);
    CommandHandler handler = find_handler(name);
    if (handler == nullptr) {
        std::printf("No handler found for: %.*s\n", static_cast<int>(name.size()), name.data());
        return;
    }
    Payload copy;
    try {
        // A null payload or a length of zero or less leaves the copy empty, which handlers see as
        // a missing payload.
        if (payload != nullptr && length > 0) copy.emplace(static_cast<const char*>(payload), static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        std::fputs("Failed to allocate memory for payload copy\n", stderr);
        return;
    }
    std::fputs("Adding Task for subscribe\n", stderr);
    // The lambda holds the handler and the moved copy; it ignores its stop flag, so a started
    // command runs to its end.
    bool added = tasks.add_task(
        new_identifier(), [handler, copy = std::move(copy)](const std::atomic<bool>&) { handler(copy); }, topic, 0,
        false);
    if (added) {
        std::fputs("Added Task for subscribe\n", stderr);
    } else {
        log_warn("Task table full: dropped the command on topic %s", topic);
    }
}

}  // namespace fleetd
