/*
 * Reads, creates, raises and deletes network interfaces through NETLINK_ROUTE requests, each sent
 * on a fresh socket via RouteRequest. ParseLink turns an RTM_NEWLINK answer into a Link with
 * index, flags, name and kind. Lookups by name or by index share getLink, which builds an
 * RTM_GETLINK request and keeps the last RTM_NEWLINK answer seen. Names pass ValidLinkName before
 * any request that carries one, so a malformed name fails with EINVAL without reaching the kernel.
 */
#include "net/link.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cctype>
#include <string>

#include "orso/format.h"

#include "netlink.h"

namespace vantra::net {

Link ParseLink(const nlmsghdr* m) {
    auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    // Attributes start after the fixed ifinfomsg and are indexed by type up to IFLA_MAX. Absent
    // ones are null, so every use checks for null first.
    auto attrs = ParseAttrs(m, sizeof(ifinfomsg), IFLA_MAX);
    Link link;
    link.index = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    // The name is copied only when it validates as a NUL-terminated string; otherwise name stays
    // empty.
    if (attrs[IFLA_IFNAME] && mnl_attr_validate(attrs[IFLA_IFNAME], MNL_TYPE_NUL_STRING) == 0)
        link.name = mnl_attr_get_str(attrs[IFLA_IFNAME]);
    if (attrs[IFLA_LINKINFO]) {
        // The kind (such as veth) sits inside the IFLA_LINKINFO nest and needs a second parse. A
        // link without the nest keeps an empty kind.
        auto info = ParseNested(attrs[IFLA_LINKINFO], IFLA_INFO_MAX);
        if (info[IFLA_INFO_KIND] &&
            mnl_attr_validate(info[IFLA_INFO_KIND], MNL_TYPE_NUL_STRING) == 0)
            link.kind = mnl_attr_get_str(info[IFLA_INFO_KIND]);
    }
    return link;
}

namespace {

orso::Result<Link> getLink(int index, std::string_view name) {
    Message msg(RTM_GETLINK, 0);
    // Index 0 together with an IFLA_IFNAME attribute makes this a lookup by name; a nonzero index
    // with no name makes it a lookup by index.
    msg.Extra<ifinfomsg>()->ifi_index = index;
    if (!name.empty()) mnl_attr_put_strz(msg.hdr(), IFLA_IFNAME, std::string(name).c_str());
    Link link;
    orso::Error err = RouteRequest(msg.hdr(), [&](const nlmsghdr* m) {
        if (m->nlmsg_type == RTM_NEWLINK) link = ParseLink(m);
    });
    if (err) return err;
    // The request succeeded but no RTM_NEWLINK answer filled the link, and that case is reported
    // as ENODEV.
    if (link.index == 0) return orso::Error::from_errno(ENODEV);
    return link;
}

}  // namespace

orso::Error ValidLinkName(std::string_view name) {
    // The length must stay below IFNAMSIZ to leave room for the NUL. With IFNAMSIZ 16, a
    // 15-character name passes and a 16-character one fails.
    bool ok = !name.empty() && name.size() < IFNAMSIZ && name != "." && name != "..";
    for (char c : name)
        ok = ok && c != '/' && c != ':' && !std::isspace(static_cast<unsigned char>(c));
    if (ok) return {};
    return orso::errorf("invalid interface name %q: %w", name, orso::Error::from_errno(EINVAL));
}

orso::Result<Link> LinkByName(std::string_view name) {
    if (orso::Error err = ValidLinkName(name)) return err;
    return getLink(0, name);
}

orso::Result<Link> LinkByIndex(int index) {
    return getLink(index, {});
}

orso::Error LinkAddWireGuard(std::string_view name) {
    if (orso::Error err = ValidLinkName(name)) return err;
    Message msg(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    msg.Extra<ifinfomsg>();
    mnl_attr_put_strz(msg.hdr(), IFLA_IFNAME, std::string(name).c_str());
    mnl_attr_put_u32(msg.hdr(), IFLA_TXQLEN, 0);
    nlattr* info = mnl_attr_nest_start(msg.hdr(), IFLA_LINKINFO);
    mnl_attr_put_strz(msg.hdr(), IFLA_INFO_KIND, "wireguard");
    mnl_attr_nest_end(msg.hdr(), info);
    return RouteRequest(msg.hdr());
}

orso::Error LinkSetUp(const Link& link) {
    Message msg(RTM_NEWLINK, 0);
    auto* ifi = msg.Extra<ifinfomsg>();
    ifi->ifi_index = link.index;
    ifi->ifi_flags = IFF_UP;
    // ifi_change masks which flag bits apply, so only IFF_UP is set and the link's other flags are
    // left as they are.
    ifi->ifi_change = IFF_UP;
    return RouteRequest(msg.hdr());
}

orso::Error LinkDel(const Link& link) {
    Message msg(RTM_DELLINK, 0);
    msg.Extra<ifinfomsg>()->ifi_index = link.index;
    return RouteRequest(msg.hdr());
}

}  // namespace vantra::net
