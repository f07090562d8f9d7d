#include "backoff.h"

#include <algorithm>
#include <cmath>

namespace vantra::socketio_client {
namespace {

// 2^31 times the first delay is far above any largest delay; a larger exponent would only
// overflow to infinity (and to a zero delay through NaN, as it does in JavaScript).
constexpr std::uint32_t kMaxExponent = 31;

}  // namespace

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max,
                 double randomization)
    : first_ms_(static_cast<double>(first.count())),
      max_ms_(static_cast<double>(max.count())),
      randomization_(randomization) {}

std::chrono::milliseconds Backoff::Next(double random) {
    double ms = first_ms_ * std::ldexp(1.0, static_cast<int>(std::min(attempts_, kMaxExponent)));
    if (attempts_ < UINT32_MAX) ++attempts_;
    if (randomization_ > 0) {
        const double deviation = std::floor(random * randomization_ * ms);
        // The parity of the first decimal digit of the same random number picks the direction.
        ms = (static_cast<int>(std::floor(random * 10)) & 1) == 0 ? ms - deviation : ms + deviation;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, max_ms_)));
}

}  // namespace vantra::socketio_client
