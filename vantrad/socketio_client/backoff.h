// Reconnection delays as the JavaScript Socket.IO client computes them: the first delay times
// 2^attempts, spread by the randomisation factor, capped at the largest delay.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantra::socketio_client {

class Backoff {
  public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max, double randomization);

    // Delay before the next attempt, given a random number in [0, 1); counts the attempt.
    std::chrono::milliseconds Next(double random);
    // Attempts counted since the last Reset.
    std::uint32_t Attempts() const { return attempts_; }
    void Reset() { attempts_ = 0; }

  private:
    double first_ms_;
    double max_ms_;
    double randomization_;
    std::uint32_t attempts_ = 0;
};

}  // namespace vantra::socketio_client
