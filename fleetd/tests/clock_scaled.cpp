// The agent's clock of the test build (fleetd_fastclock): FLEETD_TEST_TIME_SCALE clock seconds
// pass per real second, so that tests see 30 s retries and watchdog periods in a fraction of that.
// The production build never contains this file.
#include <cstdlib>
#include <ctime>

#include "clock.h"

namespace fleetd {
namespace {

double scale() {
    static const double value = [] {
        const char* text = std::getenv("FLEETD_TEST_TIME_SCALE");
        double v = text ? std::strtod(text, nullptr) : 1;
        return v > 0 ? v : 1;
    }();
    return value;
}

}  // namespace

int64_t now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    double real = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    return static_cast<int64_t>(real * scale());
}

std::chrono::milliseconds seconds(double count) {
    return std::chrono::milliseconds(static_cast<int64_t>(count * 1000 / scale()));
}

}  // namespace fleetd
