#include "net/endpoint.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "orso/format.h"
#include "runtime/work_queue.h"

namespace vantra::net {

namespace {

constexpr auto kResolveLimit = std::chrono::seconds(3);

orso::Error addrError(std::string_view addr, std::string_view what) {
    return orso::errorf("address %s: %s", addr, what);
}

// HOST:PORT split at the last colon; a host with colons must be in brackets.
orso::Error splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return addrError(text, "missing port in address");
    size_t open_from = 0, close_from = 0;  // where stray brackets are looked for
    if (text.starts_with('[')) {
        size_t end = text.find(']');
        if (end == std::string_view::npos) return addrError(text, "missing ']' in address");
        if (end + 1 != colon) {
            if (end + 1 < text.size() && text[end + 1] == ':')
                return addrError(text, "too many colons in address");
            return addrError(text, "missing port in address");
        }
        host = text.substr(1, end - 1);
        open_from = 1;
        close_from = end + 1;
    } else {
        host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos)
            return addrError(text, "too many colons in address");
    }
    if (text.find('[', open_from) != std::string_view::npos)
        return addrError(text, "unexpected '[' in address");
    if (text.find(']', close_from) != std::string_view::npos)
        return addrError(text, "unexpected ']' in address");
    port = text.substr(colon + 1);
    return {};
}

bool parsePort(std::string_view text, uint16_t& out) {
    if (text.empty()) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
        if (n > 65535) return false;
    }
    if (n == 0) return false;
    out = static_cast<uint16_t>(n);
    return true;
}

// A lookup cannot be interrupted and may hang far past the caller's limit: lookups run on at
// most this many tasks, so that hanging ones cost a bounded number of threads while the others
// wait their turn within their own limit.
constexpr size_t kResolvers = 2;

// What a lookup leaves behind; shared with its task, which may outlive a caller that gave up.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;  // the caller gave up: a lookup not yet begun is skipped
    int status = 0;
    IP ip;
};

void lookUp(const std::string& host, Lookup& lookup) {
    {
        std::lock_guard lock(lookup.mu);
        if (lookup.abandoned) return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int status = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    IP ip;
    if (status == 0) {
        for (addrinfo* ai = res; ai && ip.family == AF_UNSPEC; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                ip.family = AF_INET;
                std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr,
                            4);
            } else if (ai->ai_family == AF_INET6) {
                ip.family = AF_INET6;
                std::memcpy(ip.bytes.data(),
                            &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
            }
        }
        freeaddrinfo(res);
        if (ip.family == AF_UNSPEC) status = EAI_NODATA;
    }
    std::lock_guard lock(lookup.mu);
    lookup.status = status;
    lookup.ip = ip;
    lookup.done = true;
    lookup.cv.notify_all();
}

orso::Result<IP> resolve(const std::string& host) {
    // Never destroyed: a hanging lookup may still run at exit.
    static auto* resolvers = new runtime::WorkQueue(kResolvers);
    auto lookup = std::make_shared<Lookup>();
    if (orso::Error err = resolvers->Post([lookup, host] { lookUp(host, *lookup); }))
        return orso::errorf("resolve %q: %w", host, err);

    std::unique_lock lock(lookup->mu);
    if (!lookup->cv.wait_for(lock, kResolveLimit, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        return orso::errorf("resolve %q: lookup %s: i/o timeout", host, host);
    }
    if (lookup->status != 0)
        return orso::errorf("resolve %q: lookup %s: %s", host, host, gai_strerror(lookup->status));
    return lookup->ip;
}

}  // namespace

orso::Result<Endpoint> parseEndpoint(std::string_view text) {
    std::string_view host, port;
    if (orso::Error err = splitHostPort(text, host, port))
        return orso::errorf("endpoint %q: %w", text, err);
    Endpoint ep;
    if (!parsePort(port, ep.port)) return orso::errorf("endpoint %q: invalid port", text);
    // A host that is no literal address is a name to look up.
    auto ip = ParseIP(host);
    if (!ip) ip = resolve(std::string(host));
    if (!ip) return ip.error();
    ep.ip = *ip;
    return ep;
}

}  // namespace vantra::net
