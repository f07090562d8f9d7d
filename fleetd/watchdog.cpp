/*
 * Runs the main thread's watchdog loop, which polls a shared liveness counter, and the signal exit
 * path; both stop the scheduler before calling agent_exit(0).
 */
#include "watchdog.h"

#include "agent.h"
#include "clock.h"
#include "exit.h"
#include "mqtt.h"
#include "orsolog.h"
#include "scheduler.h"
#include "signals.h"

namespace fleetd {
namespace {

constexpr int kCheckSeconds = 5;
constexpr int kMaxMisses = 6;

}  // namespace

void run_watchdog() {
    int misses = 0;
    while (true) {
        if (sleep_unless_signalled(seconds(kCheckSeconds))) exit_on_signal();
        // exchange(0) reads and clears in one step, so a beat set between the read and the reset
        // is not lost.
        if (agent().liveness.exchange(0) != 0) {
            log_debug("Got Heartbeat, resetting flag");
            misses = 0;
            continue;
        }
        if (++misses < kMaxMisses) continue;
        log_error("MQTT logic appears dead or stuck, exiting...");
        scheduler().stop();
        mqtt_stop_client();
        log_info("ORSO-Agent exiting...");
        agent_exit(0);
    }
}

void exit_on_signal() {
    scheduler().stop();
    log_info("ORSO-Agent Gracefully exiting...");
    agent_exit(0);
}

}  // namespace fleetd
