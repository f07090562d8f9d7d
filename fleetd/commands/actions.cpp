// The controller reboots the router, or has the agent start over.
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "clock.h"
#include "commands/commands.h"
#include "commands/payload.h"
#include "fields.h"
#include "mqtt.h"
#include "orsolog.h"
#include "scheduler.h"

namespace fleetd {
namespace {

// Gives the controller's session time to see the command through before the router goes down.
constexpr int kRebootDelaySeconds = 10;

void reboot_router() {
    std::puts("System reboot initiated...");
    std::fflush(stdout);  // the reboot ends the process without flushing its streams
    std::this_thread::sleep_for(seconds(kRebootDelaySeconds));
    sync();
    if (reboot(RB_AUTOBOOT) != 0) log_error("Reboot failed");
}

// With the scheduler and the client gone nothing signals liveness any more, so the watchdog ends
// the process and the service manager starts the agent afresh.
void kill_background() {
    log_debug("Recieved Kill backend, killing mqtt an scheduler");
    scheduler().stop();
    mqtt_stop_client();
}

struct Action {
    std::string_view name;
    void (*run)();
};

constexpr Action kActions[] = {
    {"reboot", reboot_router},
    {"kill_background", kill_background},
};

}  // namespace

void actions(const Payload& payload) {
    std::optional<Json> message =
        payload_object(payload, "actions: payload is NULL", "actions: failed to parse JSON payload");
    if (!message) return;
    const std::string* name = text_field(*message, "action");
    if (name == nullptr) {
        log_error("actions: missing 'action' in payload");
        return;
    }
    for (const Action& action : kActions) {
        if (action.name == *name) {
            action.run();
            return;
        }
    }
}

}  // namespace fleetd
