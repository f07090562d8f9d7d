/*
 * Builds rtnetlink address requests. AddrList dumps the addresses and turns the matching ones into
 * Addr values. AddrAdd sends one new address with its prefix length and optional broadcast.
 */
#include "addr.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include "netlink.h"

namespace vantra::net {

orso::Result<std::vector<Addr>> AddrList(int index) {
    Message msg(RTM_GETADDR, NLM_F_DUMP);
    // AF_UNSPEC asks the dump for every family.
    msg.Extra<ifaddrmsg>()->ifa_family = AF_UNSPEC;
    std::vector<Addr> addrs;
    orso::Error err = RouteRequest(msg.hdr(), [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        // The dump covers all links; filtering for one link happens here, and index 0 keeps every
        // address.
        if (index > 0 && static_cast<int>(ifa->ifa_index) != index) return;
        auto attrs = ParseAttrs(m, sizeof(ifaddrmsg), IFA_MAX);
        Addr a;
        a.index = static_cast<int>(ifa->ifa_index);
        a.prefix.len = ifa->ifa_prefixlen;
        // IFA_LOCAL is our side of a point-to-point address; IFA_ADDRESS is then the peer's.
        a.prefix.addr =
            AttrIP(attrs[IFA_LOCAL] ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS], ifa->ifa_family);
        // An entry whose address attribute yields no family is skipped.
        if (a.prefix.addr.family == AF_UNSPEC) return;
        if (attrs[IFA_BROADCAST]) a.broadcast = AttrIP(attrs[IFA_BROADCAST], ifa->ifa_family);
        addrs.push_back(a);
    });
    if (err) return err;
    return addrs;
}

orso::Error AddrAdd(const Addr& addr) {
    Message msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifa = msg.Extra<ifaddrmsg>();
    ifa->ifa_family = static_cast<uint8_t>(addr.prefix.addr.family);
    ifa->ifa_prefixlen = static_cast<uint8_t>(addr.prefix.len);
    ifa->ifa_index = static_cast<uint32_t>(addr.index);
    msg.PutIP(IFA_LOCAL, addr.prefix.addr);
    // The same address goes in as both the local and the address attribute, and AddrList reads it
    // back as the local side.
    msg.PutIP(IFA_ADDRESS, addr.prefix.addr);
    if (addr.broadcast) msg.PutIP(IFA_BROADCAST, *addr.broadcast);
    return RouteRequest(msg.hdr());
}

}  // namespace vantra::net
