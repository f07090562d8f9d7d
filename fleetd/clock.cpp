/*
 * Reads epoch seconds and turns fractional second counts into truncated whole milliseconds.
 */
#include "clock.h"

#include <ctime>

namespace fleetd {

int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::chrono::milliseconds seconds(double count) {
    return std::chrono::milliseconds(static_cast<int64_t>(count * 1000));
}

}  // namespace fleetd
