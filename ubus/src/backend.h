// What both bus backends share: the socket setting, JSON text that never throws, and the wake-up
// that lets stop() end serve() from another thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orso::ubus {

// The socket to connect to: the caller's, else $UBUS_SOCKET, else null (the system's socket).
[[nodiscard]] const char* configured_socket(const char* socket_path);

// Texts we did not produce may hold invalid UTF-8; they are dumped with it replaced, never thrown
// on.
[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value);

// An eventfd that stop() signals and serve() polls beside the bus socket.
class Wakeup {
  public:
    [[nodiscard]] static std::optional<Wakeup> create();

    Wakeup(Wakeup&& other) noexcept;
    Wakeup& operator=(Wakeup&&) = delete;
    Wakeup(const Wakeup&) = delete;
    ~Wakeup();

    int fd() const { return fd_; }
    // Safe from any thread; a signal that comes before the wait ends the next wait.
    void signal();
    // Takes the signal back after a wait saw it; false when reading the eventfd failed.
    [[nodiscard]] bool clear();

  private:
    explicit Wakeup(int fd) : fd_(fd) {}

    int fd_;
};

}  // namespace orso::ubus
