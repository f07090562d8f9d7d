/*
 * Builds, sends and decodes netlink requests with libmnl. Message assembles a request in its own
 * buffer. Socket opens a bound netlink socket and runs one request until its closing NLMSG_ERROR
 * or NLMSG_DONE, which KernelError turns into an Error. RouteRequest combines these for
 * NETLINK_ROUTE, with a new socket per call. The Parse helpers index attributes by type into
 * vectors of pointers into the received buffer, so those pointers are valid only while that buffer
 * lives.
 */
#include "netlink.h"

#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "orso/format.h"

namespace vantra::net {

namespace {

// A dump part is at most 32 KiB; anything larger than a page would do, but a short buffer
// truncates messages silently.
constexpr size_t kReceiveSize = 64 * 1024;

// libmnl calls this for each attribute it walks. It stores the attribute at its type in the vector
// passed as data; types past the vector's end are dropped, and a repeated type keeps the last one.
int collect(const nlattr* attr, void* data) {
    auto* attrs = static_cast<std::vector<const nlattr*>*>(data);
    uint16_t type = mnl_attr_get_type(attr);
    if (type < attrs->size()) (*attrs)[type] = attr;
    return MNL_CB_OK;
}

}  // namespace

Message::Message(uint16_t type, uint16_t flags, size_t capacity) : buf_(capacity) {
    // The header sits at the start of buf_, so hdr_ points into the vector and is valid only as
    // long as that buffer.
    hdr_ = mnl_nlmsg_put_header(buf_.data());
    hdr_->nlmsg_type = type;
    // NLM_F_REQUEST is always set; callers pass only extra flags such as NLM_F_CREATE.
    hdr_->nlmsg_flags = NLM_F_REQUEST | flags;
}

Socket::~Socket() {
    if (sock_) mnl_socket_close(sock_);
}

orso::Error Socket::Open(int bus) {
    sock_ = mnl_socket_open2(bus, SOCK_CLOEXEC);
    if (!sock_) return orso::Error::from_errno(errno);
    int on = 1;
    // Both options are best effort: without them errors only lose their text.
    mnl_socket_setsockopt(sock_, NETLINK_EXT_ACK, &on, sizeof on);
    mnl_socket_setsockopt(sock_, NETLINK_CAP_ACK, &on, sizeof on);
    // MNL_SOCKET_AUTOPID lets the kernel pick the port id. It is read back so Request can drop
    // answers meant for other sockets.
    if (mnl_socket_bind(sock_, 0, MNL_SOCKET_AUTOPID) < 0) return orso::Error::from_errno(errno);
    portid_ = mnl_socket_get_portid(sock_);
    // The sequence starts from the clock and Request increments it before each send.
    seq_ = static_cast<unsigned>(time(nullptr));
    return {};
}

orso::Error Socket::Request(nlmsghdr* request,
                            const std::function<void(const nlmsghdr*)>& on_message) {
    // A new sequence number per request lets stale answers be told apart. NLM_F_ACK makes the
    // kernel end even a non-dump request with NLMSG_ERROR, which is what ends the loop below.
    request->nlmsg_seq = ++seq_;
    request->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(sock_, request, request->nlmsg_len) < 0)
        return orso::Error::from_errno(errno);
    std::vector<char> buf(kReceiveSize);
    for (;;) {
        // One read can hold several messages. The loop runs until an NLMSG_ERROR or NLMSG_DONE
        // with this request's sequence arrives, and EINTR retries the read.
        ssize_t n = mnl_socket_recvfrom(sock_, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return orso::Error::from_errno(errno);
        }
        int left = static_cast<int>(n);
        for (auto* msg = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(msg, left);
             msg = mnl_nlmsg_next(msg, &left)) {
            // Answers to an earlier request that gave up are not ours.
            if (msg->nlmsg_seq != seq_ || msg->nlmsg_pid != portid_) continue;
            if (msg->nlmsg_type == NLMSG_ERROR || msg->nlmsg_type == NLMSG_DONE)
                return KernelError(msg);
            // Types below NLMSG_MIN_TYPE, such as NLMSG_NOOP, are control messages and are not
            // passed on.
            if (msg->nlmsg_type >= NLMSG_MIN_TYPE && on_message) on_message(msg);
        }
    }
}

orso::Error RouteRequest(nlmsghdr* request,
                         const std::function<void(const nlmsghdr*)>& on_message) {
    Socket sock;
    if (orso::Error err = sock.Open(NETLINK_ROUTE)) return err;
    return sock.Request(request, on_message);
}

orso::Error KernelError(const nlmsghdr* msg) {
    const char* payload = static_cast<const char*>(mnl_nlmsg_get_payload(msg));
    size_t payload_len = mnl_nlmsg_get_payload_len(msg);
    int code = 0;
    size_t tlv_offset = 0;
    // nlmsgerr holds zero on success or a negated errno, followed by any ack attributes. Uncapped
    // example: nlmsgerr is 20 bytes and the echoed request is 24, so the attributes start at
    // NLMSG_ALIGN(20 + 24 - 16) = 28.
    if (msg->nlmsg_type == NLMSG_ERROR) {
        if (payload_len < sizeof(nlmsgerr)) return orso::Error::from_errno(EBADMSG);
        nlmsgerr err;
        std::memcpy(&err, payload, sizeof err);
        code = -err.error;
        tlv_offset = sizeof err;
        // Without NETLINK_CAP_ACK the request's payload is echoed before the attributes.
        if (!(msg->nlmsg_flags & NLM_F_CAPPED) && err.msg.nlmsg_len > sizeof(nlmsghdr))
            tlv_offset = NLMSG_ALIGN(tlv_offset + err.msg.nlmsg_len - sizeof(nlmsghdr));
    } else if (payload_len >= sizeof(int)) {  // the end of a dump may carry the dump's error
        std::memcpy(&code, payload, sizeof code);
        code = -code;
        tlv_offset = sizeof code;
    }
    // After negation, only a positive value is an error. Zero and negative values return an empty
    // Error.
    if (code <= 0) return {};
    std::string text;
    // Attributes are read only when the kernel flagged them and the offset lies inside the
    // payload.
    if ((msg->nlmsg_flags & NLM_F_ACK_TLVS) && tlv_offset <= payload_len) {
        auto attrs =
            ParsePayload(payload + tlv_offset, payload_len - tlv_offset, NLMSGERR_ATTR_MSG);
        if (const nlattr* m = attrs[NLMSGERR_ATTR_MSG];
            m && mnl_attr_validate(m, MNL_TYPE_NUL_STRING) == 0)
            text = mnl_attr_get_str(m);
    }
    orso::Error sys = orso::Error::from_errno(code);
    if (text.empty()) return sys;
    // The text joins the errno's message and the kernel's. The errno error is kept as the cause,
    // so is_errno still matches.
    return orso::Error(sys.message() + ": " + text, sys);
}

std::vector<const nlattr*> ParseAttrs(const nlmsghdr* msg, size_t header_size, uint16_t max) {
    std::vector<const nlattr*> attrs(max + 1);
    // When the payload is shorter than the fixed header, every entry stays null instead of being
    // parsed past the message.
    if (mnl_nlmsg_get_payload_len(msg) >= header_size)
        mnl_attr_parse(msg, static_cast<unsigned>(header_size), collect, &attrs);
    return attrs;
}

std::vector<const nlattr*> ParseNested(const nlattr* nest, uint16_t max) {
    std::vector<const nlattr*> attrs(max + 1);
    mnl_attr_parse_nested(nest, collect, &attrs);
    return attrs;
}

std::vector<const nlattr*> ParsePayload(const void* data, size_t len, uint16_t max) {
    std::vector<const nlattr*> attrs(max + 1);
    mnl_attr_parse_payload(data, len, collect, &attrs);
    return attrs;
}

void ForEachNested(const nlattr* nest, const std::function<void(const nlattr*)>& fn) {
    mnl_attr_parse_nested(
        nest,
        [](const nlattr* attr, void* data) {
            (*static_cast<const std::function<void(const nlattr*)>*>(data))(attr);
            return int{MNL_CB_OK};
        },
        const_cast<std::function<void(const nlattr*)>*>(&fn));
}

IP AttrIP(const nlattr* attr, int family) {
    IP ip;
    ip.family = family;
    // A null attribute, or one whose length differs from ip.size(), yields a default IP instead of
    // the one with family set.
    if (!attr || mnl_attr_get_payload_len(attr) != ip.size()) return {};
    std::memcpy(ip.bytes.data(), mnl_attr_get_payload(attr), ip.size());
    return ip;
}

}  // namespace vantra::net
