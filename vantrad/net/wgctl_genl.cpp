/*
 * Speaks the kernel's WireGuard generic netlink family. GenlClient looks up the family id once in
 * Open and addresses every later request to it. Reads are dump requests whose answers
 * ParseDeviceMessage folds into one WGDevice; writes send, in order, each message BuildSetDevice
 * made and stop at the first error. BuildSetDevice fills fixed-size messages with putPeer, which
 * can split a peer between messages at its allowed IPs, and parsePeer undoes such a split when
 * reading by merging a peer whose key matches the last peer read.
 */
#include "wgctl_genl.h"

#include <linux/genetlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "net/link.h"

namespace vantra::net {

namespace {

// Every WireGuard request starts with the genl header and names its device with WGDEVICE_A_IFNAME;
// the name is copied into a std::string because a string_view need not end in NUL.
Message newRequest(uint16_t family, uint16_t flags, uint8_t cmd, std::string_view name,
                   size_t size = kMessageSize) {
    Message msg(family, flags, size);
    auto* genl = msg.Extra<genlmsghdr>();
    genl->cmd = cmd;
    genl->version = WG_GENL_VERSION;
    mnl_attr_put_strz(msg.hdr(), WGDEVICE_A_IFNAME, std::string(name).c_str());
    return msg;
}

// An endpoint as the kernel takes it: a sockaddr_in or sockaddr_in6.
std::vector<char> sockaddrOf(const Endpoint& ep) {
    // Any family other than AF_INET is written as a sockaddr_in6 built from 16 bytes of the
    // address.
    if (ep.ip.family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(ep.port);
        std::memcpy(&sa.sin_addr, ep.ip.bytes.data(), 4);
        return {reinterpret_cast<char*>(&sa), reinterpret_cast<char*>(&sa) + sizeof sa};
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(ep.port);
    std::memcpy(&sa.sin6_addr, ep.ip.bytes.data(), 16);
    return {reinterpret_cast<char*>(&sa), reinterpret_cast<char*>(&sa) + sizeof sa};
}

// The length is tested before sa_family is read, so a short payload is never read past its end.
// IPv6 is tried first; a payload of another family, or too short for its family, gives nullopt.
std::optional<Endpoint> endpointOf(const nlattr* attr) {
    size_t len = mnl_attr_get_payload_len(attr);
    const void* p = mnl_attr_get_payload(attr);
    Endpoint ep;
    if (len >= sizeof(sockaddr_in6) && static_cast<const sockaddr*>(p)->sa_family == AF_INET6) {
        sockaddr_in6 sa;
        std::memcpy(&sa, p, sizeof sa);
        ep.ip.family = AF_INET6;
        std::memcpy(ep.ip.bytes.data(), &sa.sin6_addr, 16);
        ep.port = ntohs(sa.sin6_port);
        return ep;
    }
    if (len >= sizeof(sockaddr_in) && static_cast<const sockaddr*>(p)->sa_family == AF_INET) {
        sockaddr_in sa;
        std::memcpy(&sa, p, sizeof sa);
        ep.ip.family = AF_INET;
        std::memcpy(ep.ip.bytes.data(), &sa.sin_addr, 4);
        ep.port = ntohs(sa.sin_port);
        return ep;
    }
    return std::nullopt;
}

// Unchecked put: it is used only for the private key, at the start of the first message.
template <size_t N>
void putKey(nlmsghdr* hdr, uint16_t type, const std::array<uint8_t, N>& key) {
    mnl_attr_put(hdr, type, key.size(), key.data());
}

// A missing attribute, or one whose length is not the key size, leaves out as it was.
void copyKey(const nlattr* attr, WGKey& out) {
    if (attr && mnl_attr_get_payload_len(attr) == out.size())
        std::memcpy(out.data(), mnl_attr_get_payload(attr), out.size());
}

// Writes as much of the peer as fits, from allowed IP `next` on. True when the peer is complete;
// false when the message is full, with `next` advanced past what was written (the peer is left
// out entirely when none of its allowed IPs still to go fit).
bool putPeer(nlmsghdr* hdr, size_t size, const WGPeerConfig& peer, size_t& next) {
    // Even the empty peer nest does not fit; false with next unchanged makes the caller start this
    // peer again in a new message.
    nlattr* nest = mnl_attr_nest_start_check(hdr, size, 0);
    if (!nest) return false;
    // Drops the whole peer nest, so no half-written peer stays in the message; next is not moved.
    auto cancel = [&] {
        mnl_attr_nest_cancel(hdr, nest);
        return false;
    };
    if (!mnl_attr_put_check(hdr, size, WGPEER_A_PUBLIC_KEY, peer.public_key.size(),
                            peer.public_key.data()))
        return cancel();
    uint32_t flags = 0;
    if (peer.remove) flags |= WGPEER_F_REMOVE_ME;
    // Only the part starting at allowed IP 0 carries the replace flag, preshared key, endpoint and
    // keepalive. A later part with the replace flag would wipe the allowed IPs sent before it. The
    // remove flag goes in every part.
    bool first_part = next == 0;
    if (first_part) {
        if (peer.replace_allowed_ips) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
        if (peer.preshared_key &&
            !mnl_attr_put_check(hdr, size, WGPEER_A_PRESHARED_KEY, peer.preshared_key->size(),
                                peer.preshared_key->data()))
            return cancel();
        if (peer.endpoint) {
            std::vector<char> sa = sockaddrOf(*peer.endpoint);
            if (!mnl_attr_put_check(hdr, size, WGPEER_A_ENDPOINT, sa.size(), sa.data()))
                return cancel();
        }
        if (peer.keepalive &&
            !mnl_attr_put_u16_check(hdr, size, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                    *peer.keepalive))
            return cancel();
    }
    // The flags attribute is left out when zero, as on every later part of a peer not being
    // removed.
    if (flags && !mnl_attr_put_u32_check(hdr, size, WGPEER_A_FLAGS, flags)) return cancel();
    // A peer with no allowed IPs left to write gets no WGPEER_A_ALLOWEDIPS nest.
    if (next < peer.allowed_ips.size()) {
        size_t start = next;
        nlattr* list = mnl_attr_nest_start_check(hdr, size, WGPEER_A_ALLOWEDIPS);
        if (!list) return cancel();
        for (; next < peer.allowed_ips.size(); ++next) {
            const Prefix& p = peer.allowed_ips[next];
            nlattr* one = mnl_attr_nest_start_check(hdr, size, 0);
            if (!one ||
                !mnl_attr_put_u16_check(hdr, size, WGALLOWEDIP_A_FAMILY,
                                        static_cast<uint16_t>(p.addr.family)) ||
                !mnl_attr_put_check(hdr, size, WGALLOWEDIP_A_IPADDR, p.addr.size(),
                                    p.addr.bytes.data()) ||
                !mnl_attr_put_u8_check(hdr, size, WGALLOWEDIP_A_CIDR_MASK,
                                       static_cast<uint8_t>(p.len))) {
                if (one) mnl_attr_nest_cancel(hdr, one);
                // If not even the first IP still to go fits, the whole peer is dropped and the
                // next message starts it at start. Otherwise the IPs that fit are closed off and
                // next points at the failed one: with 1000 IPs of which 300 fit, this returns
                // false with next = 300.
                if (next == start) return cancel();
                mnl_attr_nest_end(hdr, list);
                mnl_attr_nest_end(hdr, nest);
                return false;
            }
            mnl_attr_nest_end(hdr, one);
        }
        mnl_attr_nest_end(hdr, list);
    }
    mnl_attr_nest_end(hdr, nest);
    return true;
}

// A key that is absent or has the wrong size leaves peer.public_key at its starting value, and
// that value still takes part in the continuation check below.
void parsePeer(const nlattr* nest, WGDevice& out) {
    auto a = ParseNested(nest, WGPEER_A_MAX);
    WGPeer peer;
    copyKey(a[WGPEER_A_PUBLIC_KEY], peer.public_key);
    // The dump splits a peer with many allowed IPs over several messages.
    bool continued = !out.peers.empty() && out.peers.back().public_key == peer.public_key;
    // For a continued peer, fields present again overwrite the earlier values and allowed IPs are
    // appended; the local peer is then dropped.
    WGPeer& p = continued ? out.peers.back() : peer;
    copyKey(a[WGPEER_A_PRESHARED_KEY], p.preshared_key);
    if (a[WGPEER_A_ENDPOINT]) p.endpoint = endpointOf(a[WGPEER_A_ENDPOINT]);
    if (auto v = AttrGet<uint16_t>(a[WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL])) p.keepalive = *v;
    // Seconds plus nanoseconds, cast to the system clock's tick: {1700000000, 5} gives 1700000000
    // s + 5 ns.
    if (auto ts = AttrGet<__kernel_timespec>(a[WGPEER_A_LAST_HANDSHAKE_TIME])) {
        p.last_handshake = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts->tv_sec) + std::chrono::nanoseconds(ts->tv_nsec)));
    }
    if (auto v = AttrGet<uint64_t>(a[WGPEER_A_RX_BYTES])) p.rx_bytes = *v;
    if (auto v = AttrGet<uint64_t>(a[WGPEER_A_TX_BYTES])) p.tx_bytes = *v;
    if (a[WGPEER_A_ALLOWEDIPS]) {
        ForEachNested(a[WGPEER_A_ALLOWEDIPS], [&](const nlattr* one) {
            auto ip = ParseNested(one, WGALLOWEDIP_A_MAX);
            auto family = AttrGet<uint16_t>(ip[WGALLOWEDIP_A_FAMILY]);
            auto cidr = AttrGet<uint8_t>(ip[WGALLOWEDIP_A_CIDR_MASK]);
            // An allowed IP lacking its family or mask is skipped, and one whose address comes
            // back as AF_UNSPEC is dropped.
            if (!family || !cidr) return;
            Prefix prefix{AttrIP(ip[WGALLOWEDIP_A_IPADDR], *family), *cidr};
            if (prefix.addr.family != AF_UNSPEC) p.allowed_ips.push_back(prefix);
        });
    }
    if (!continued) out.peers.push_back(std::move(peer));
}

class GenlClient : public WGClient {
  public:
    // Must run before GetDevice or ConfigureDevice: it opens the socket and asks the controller
    // for the family id. An answer without the id leaves family_ as it was.
    orso::Error Open() {
        if (orso::Error err = sock_.Open(NETLINK_GENERIC)) return err;
        Message msg(GENL_ID_CTRL, 0);
        auto* genl = msg.Extra<genlmsghdr>();
        genl->cmd = CTRL_CMD_GETFAMILY;
        genl->version = 1;
        mnl_attr_put_strz(msg.hdr(), CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
        return sock_.Request(msg.hdr(), [&](const nlmsghdr* m) {
            auto attrs = ParseAttrs(m, sizeof(genlmsghdr), CTRL_ATTR_MAX);
            family_ = AttrGet<uint16_t>(attrs[CTRL_ATTR_FAMILY_ID]).value_or(family_);
        });
    }

    orso::Result<WGDevice> GetDevice(std::string_view name) override {
        if (orso::Error err = ValidLinkName(name)) return err;
        // Must be a dump; NLM_F_EXCL alone would be read as NLM_F_MATCH, the same bit.
        Message msg = newRequest(family_, NLM_F_DUMP, WG_CMD_GET_DEVICE, name);
        WGDevice dev;
        orso::Error err =
            sock_.Request(msg.hdr(), [&](const nlmsghdr* m) { ParseDeviceMessage(m, dev); });
        if (err) return err;
        return dev;
    }

    // Messages go out in BuildSetDevice's order, so a split peer's first part, with any replace
    // flag, arrives before the parts that add to it. On an error the rest are not sent, and those
    // already sent are not undone.
    orso::Error ConfigureDevice(std::string_view name, const WGConfig& config) override {
        if (orso::Error err = ValidLinkName(name)) return err;
        for (Message& msg : BuildSetDevice(family_, name, config)) {
            if (orso::Error err = sock_.Request(msg.hdr())) return err;
        }
        return {};
    }

  private:
    Socket sock_;
    // 0 until Open's lookup fills it.
    uint16_t family_ = 0;
};

}  // namespace

// A client whose socket or family lookup failed is never handed out; Open's error is returned
// instead.
orso::Result<std::unique_ptr<WGClient>> OpenGenlClient() {
    auto client = std::make_unique<GenlClient>();
    if (orso::Error err = client->Open()) return err;
    return std::unique_ptr<WGClient>(std::move(client));
}

std::vector<Message> BuildSetDevice(uint16_t family, std::string_view name, const WGConfig& config,
                                    size_t size) {
    // peer and next_ip live across messages, so each message resumes exactly where the last one
    // stopped. The do-while makes one message even when there are no peers.
    std::vector<Message> out;
    size_t peer = 0;
    size_t next_ip = 0;
    do {
        Message& msg = out.emplace_back(newRequest(family, 0, WG_CMD_SET_DEVICE, name, size));
        nlmsghdr* hdr = msg.hdr();
        // Device fields go in the first message only, written unchecked into the still-empty
        // message.
        if (out.size() == 1) {
            if (config.private_key) putKey(hdr, WGDEVICE_A_PRIVATE_KEY, *config.private_key);
            if (config.listen_port)
                mnl_attr_put_u16(hdr, WGDEVICE_A_LISTEN_PORT, *config.listen_port);
            if (config.fwmark) mnl_attr_put_u32(hdr, WGDEVICE_A_FWMARK, *config.fwmark);
        }
        // True only when the configuration has no peers, and then the message ends without an
        // empty WGDEVICE_A_PEERS nest.
        if (peer == config.peers.size()) break;
        nlattr* peers = mnl_attr_nest_start(hdr, WGDEVICE_A_PEERS);
        // next_ip goes back to 0 only after a peer is complete; a break keeps both peer and
        // next_ip for the next message.
        for (; peer < config.peers.size(); ++peer, next_ip = 0) {
            if (!putPeer(hdr, size, config.peers[peer], next_ip)) break;
        }
        mnl_attr_nest_end(hdr, peers);
    } while (peer < config.peers.size());
    return out;
}

// Called once per dump message with the same out: device fields that appear again overwrite, and
// peers build up. The name is taken only if it checks out as a NUL-terminated string.
void ParseDeviceMessage(const nlmsghdr* msg, WGDevice& out) {
    auto a = ParseAttrs(msg, sizeof(genlmsghdr), WGDEVICE_A_MAX);
    if (a[WGDEVICE_A_IFNAME] && mnl_attr_validate(a[WGDEVICE_A_IFNAME], MNL_TYPE_NUL_STRING) == 0)
        out.name = mnl_attr_get_str(a[WGDEVICE_A_IFNAME]);
    copyKey(a[WGDEVICE_A_PRIVATE_KEY], out.private_key);
    copyKey(a[WGDEVICE_A_PUBLIC_KEY], out.public_key);
    if (auto v = AttrGet<uint16_t>(a[WGDEVICE_A_LISTEN_PORT])) out.listen_port = *v;
    if (auto v = AttrGet<uint32_t>(a[WGDEVICE_A_FWMARK])) out.fwmark = *v;
    if (a[WGDEVICE_A_PEERS])
        ForEachNested(a[WGDEVICE_A_PEERS], [&](const nlattr* p) { parsePeer(p, out); });
}

}  // namespace vantra::net
