// Collects the process's standard error (where the standard logger writes) line by line with the
// moment each line arrived, so that a test can check what was logged, wait for a line and time it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orso::testing {

class LogCapture {
  public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        Clock::time_point at;
        std::string text;
    };

    // Redirects file descriptor 2 into a pipe until destruction. Programs started meanwhile keep
    // the pipe's write end: what they write later is still passed on to standard error.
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

    // Shared with the reader, which outlives the capture while started programs hold the pipe.
    struct State {
        int readFd = -1;
        int forwardFd = -1;  // standard error as it was before the capture
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Line> lines;
        std::string partial;
        size_t synced = 0;
        ~State();
    };

    static void read(const std::shared_ptr<State>& st);
    // Returns once every line written to descriptor 2 before the call has been collected.
    void sync();

    int saved_ = -1;
    std::shared_ptr<State> st_ = std::make_shared<State>();
    std::atomic<size_t> syncSent_{0};
};

}  // namespace orso::testing
