/*
 * Checks whether one host answers an echo request: echo_answered builds a liboping object, adds
 * the host, sends once and walks the result iterator for a positive latency, and ping wraps it
 * with a debug log line. The unique_ptr with PingDeleter destroys the object on every return path,
 * so the iterator is only used while the object lives.
 */
#include <oping.h>

#include <cstdio>
#include <memory>

#include "collectors/collectors.h"
#include "orsolog.h"

namespace fleetd {
namespace {

struct PingDeleter {
    void operator()(pingobj_t* object) const { ping_destroy(object); }
};

// One echo request with the library's defaults (its one-second time-out); a reply with a latency
// above 0 counts.
bool echo_answered(const std::string& host) {
    std::unique_ptr<pingobj_t, PingDeleter> object(ping_construct());
    if (!object) {
        std::fputs("Failed to create ping object.\n", stderr);
        return false;
    }
    if (ping_host_add(object.get(), host.c_str()) < 0) {
        std::fputs("Failed to add host to ping object.\n", stderr);
        return false;
    }
    if (ping_send(object.get()) < 0) {
        std::fputs("Failed to send ping.\n", stderr);
        return false;
    }
    pingobj_iter_t* iterator = ping_iterator_get(object.get());
    if (iterator == nullptr) {
        std::fputs("Failed to get ping iterator.\n", stderr);
        return false;
    }
    for (; iterator != nullptr; iterator = ping_iterator_next(iterator)) {
        // Starts at -1.0 and size gives the buffer's capacity, so an entry whose info read fails
        // or yields no latency never counts as a reply.
        double latency = -1.0;
        size_t size = sizeof latency;
        if (ping_iterator_get_info(iterator, PING_INFO_LATENCY, &latency, &size) == 0 && latency > 0) return true;
    }
    return false;
}

}  // namespace

bool ping(const std::string& host) {
    bool answered = echo_answered(host);
    log_debug(answered ? "Ping to %s: success\n" : "Ping to %s: failed\n", host.c_str());
    return answered;
}

}  // namespace fleetd
