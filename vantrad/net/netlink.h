// Netlink requests over libmnl: a message buffer, a socket that sends one request at a time and
// collects its answers, and the kernel's errors as Error values that keep the errno (EEXIST,
// ESRCH, ENODEV stay recognisable with is_errno) and the kernel's extended-ack text.
#pragma once

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "net/ip.h"
#include "orso/error.h"

namespace vantra::net {

// What one request may be: the kernel takes larger ones, but nests longer than 64 KiB overflow
// their length field, so big sets are split into messages of this size.
inline constexpr size_t kMessageSize = 8192;

// A request under construction: header set, attributes added with libmnl on hdr().
class Message {
  public:
    Message(uint16_t type, uint16_t flags, size_t capacity = kMessageSize);
    // Moving keeps the buffer, so hdr() stays valid; a copy would not.
    Message(Message&&) = default;
    Message& operator=(Message&&) = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    nlmsghdr* hdr() { return hdr_; }
    const nlmsghdr* hdr() const { return hdr_; }
    size_t capacity() const { return buf_.size(); }
    // The fixed header after the netlink header (ifinfomsg, rtmsg, genlmsghdr, ...), zeroed.
    template <class T>
    T* Extra() {
        return static_cast<T*>(mnl_nlmsg_put_extra_header(hdr_, sizeof(T)));
    }
    void PutIP(uint16_t type, const IP& ip) {
        mnl_attr_put(hdr_, type, ip.size(), ip.bytes.data());
    }

  private:
    std::vector<char> buf_;
    nlmsghdr* hdr_;
};

class Socket {
  public:
    Socket() = default;
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Opens and binds a socket of the netlink bus (NETLINK_ROUTE, NETLINK_GENERIC) with extended
    // acks on and the echo of the request left out of them.
    orso::Error Open(int bus);
    // Sends the request (sequence number and acknowledgement flag set here) and hands every
    // answer message to on_message, until the kernel's acknowledgement or the end of the dump.
    orso::Error Request(nlmsghdr* request,
                        const std::function<void(const nlmsghdr*)>& on_message = {});

  private:
    mnl_socket* sock_ = nullptr;
    unsigned portid_ = 0;
    unsigned seq_ = 0;
};

// One request on a fresh NETLINK_ROUTE socket.
orso::Error RouteRequest(nlmsghdr* request,
                         const std::function<void(const nlmsghdr*)>& on_message = {});

// The error an NLMSG_ERROR or NLMSG_DONE message carries, or none. The text is the errno's
// ("file exists"), followed by ": " and the kernel's message when it sent one.
orso::Error KernelError(const nlmsghdr* msg);

// The attributes of a message or nest by type (up to max), null where absent. Attributes that
// fail libmnl's length checks are left out.
std::vector<const nlattr*> ParseAttrs(const nlmsghdr* msg, size_t header_size, uint16_t max);
std::vector<const nlattr*> ParseNested(const nlattr* nest, uint16_t max);
std::vector<const nlattr*> ParsePayload(const void* data, size_t len, uint16_t max);
// Each attribute of a nest in order, whatever its type (lists such as WireGuard's peers).
void ForEachNested(const nlattr* nest, const std::function<void(const nlattr*)>& fn);

// The attribute's value when it is present and long enough. Copied out: netlink aligns to four
// bytes only, which is too little for 64-bit values on some CPUs.
template <class T>
std::optional<T> AttrGet(const nlattr* attr) {
    if (!attr || mnl_attr_get_payload_len(attr) < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, mnl_attr_get_payload(attr), sizeof v);
    return v;
}

// An address attribute of the given family; unset when its length does not fit the family.
IP AttrIP(const nlattr* attr, int family);

}  // namespace vantra::net
