// A unix stream socket carrying '\n'-terminated lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orso::ubus {

class LineChannel {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Event { line, timeout, closed, woken };

    // Connected channel, or none when nothing listens at path.
    static std::optional<LineChannel> open(const std::string& path);

    LineChannel(LineChannel&& other) noexcept;
    LineChannel& operator=(LineChannel&&) = delete;
    LineChannel(const LineChannel&) = delete;
    ~LineChannel();

    // Writes text and the line end; false when the peer is gone.
    bool send(const std::string& text);

    // Waits for the next line (without its '\n'), the deadline (none: wait as long as it takes) or
    // wake_fd becoming readable (left unread for the caller). Lines already received come first.
    Event receive(std::string& line, std::optional<Clock::time_point> deadline, int wake_fd = -1);

  private:
    explicit LineChannel(int fd) : fd_(fd) {}

    int fd_;
    std::string buffer_;
};

}  // namespace orso::ubus
