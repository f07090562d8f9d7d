// Collects the process's standard error (where the standard logger writes) line by line with the
// moment each line arrived, so that a test can check what was logged, wait for a line and time it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orso::testing {

class LogCapture {
  public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    // Redirects file descriptor 2 into a pipe until destruction.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines containing text, in arrival order.
    std::vector<Line> matching(std::string_view text);
    size_t count(std::string_view text) { return matching(text).size(); }
    // The first line containing text, waiting for it up to timeout.
    std::optional<Line> waitFor(std::string_view text, std::chrono::milliseconds timeout);
    // Everything so far, for failure messages and for checking that nothing was written.
    std::string all();
    // The lines so far without the standard logger's "YYYY/MM/DD HH:MM:SS " stamp.
    std::vector<std::string> messages();

  private:
    static constexpr std::string_view kSyncMark = "log-capture-sync ";

    void read();
    // Returns once every line written to descriptor 2 before the call has been collected.
    void sync();

    int saved_ = -1;
    int readFd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
    std::string partial_;
    std::atomic<size_t> syncSent_{0};
    size_t synced_ = 0;
    std::thread reader_;
};

}  // namespace orso::testing
