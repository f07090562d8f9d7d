/*
 * Shared backend helpers: the socket choice, JSON text that never throws, and the eventfd wake-up.
 * A Wakeup comes only from create(), is moved into its owner, is signalled by stop(), and is
 * cleared by serve() once poll sees it readable.
 */
#include "backend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace orso::ubus {

const char* configured_socket(const char* socket_path) {
    return socket_path ? socket_path : std::getenv("UBUS_SOCKET");
}

std::string json_text(const nlohmann::ordered_json& value) {
    // Indent -1 gives one-line text, and the replace handler swaps invalid UTF-8 for U+FFFD
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Wakeup> Wakeup::create() {
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return Wakeup(fd);
}

Wakeup::Wakeup(Wakeup&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

Wakeup::~Wakeup() {
    if (fd_ >= 0) close(fd_);
}

void Wakeup::signal() {
    uint64_t one = 1;
    // Only fails when the counter is about to overflow, and then the waiter is woken anyway.
    (void)!write(fd_, &one, sizeof one);
}

bool Wakeup::clear() {
    uint64_t count;
    return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace orso::ubus
