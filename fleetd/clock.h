// The agent's clock: scheduler times and every fixed wait (enrollment retries, reconnection,
// watchdog checks, the scheduler tick) are counted in its seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace fleetd {

// Seconds since the epoch.
int64_t now_seconds();

// The real time span of a number of the clock's seconds.
std::chrono::milliseconds seconds(double count);

}  // namespace fleetd
