/*
 * Converts between Route values and rtnetlink route messages. ParseRoute decodes kernel route
 * messages, including multipath next hops. putRoute encodes the one shared description used for
 * replace and delete. RouteList dumps every route and filters them in the process. Every request
 * goes through RouteRequest.
 */
#include "net/route.h"

#include <algorithm>
#include <cstring>

#include "netlink.h"

namespace vantra::net {

namespace {

// Walks the rtnexthop records of an RTA_MULTIPATH payload. Each record's length covers its header
// and the hop's own attributes. The walk stops at the first truncated or malformed record, and
// each aligned step is clamped to what is left, so left never wraps below zero.
std::vector<NextHop> parseMultipath(const nlattr* attr, int family) {
    std::vector<NextHop> hops;
    const char* p = static_cast<const char*>(mnl_attr_get_payload(attr));
    size_t left = mnl_attr_get_payload_len(attr);
    rtnexthop nh;
    while (left >= sizeof nh) {
        std::memcpy(&nh, p, sizeof nh);
        // A length shorter than the header would make the attribute length below underflow; a
        // length longer than the rest would read past the payload.
        if (nh.rtnh_len < RTNH_ALIGN(sizeof nh) || nh.rtnh_len > left) break;
        // The hop's own attributes follow its header.
        auto attrs =
            ParsePayload(p + RTNH_ALIGN(sizeof nh), nh.rtnh_len - RTNH_ALIGN(sizeof nh), RTA_MAX);
        NextHop hop;
        hop.link_index = nh.rtnh_ifindex;
        if (attrs[RTA_GATEWAY]) hop.gateway = AttrIP(attrs[RTA_GATEWAY], family);
        hops.push_back(hop);
        size_t step = std::min<size_t>(RTNH_ALIGN(nh.rtnh_len), left);
        p += step;
        left -= step;
    }
    return hops;
}

}  // namespace

Route ParseRoute(const nlmsghdr* m) {
    auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    auto attrs = ParseAttrs(m, sizeof(rtmsg), RTA_MAX);
    Route r;
    r.family = rtm->rtm_family;
    // Without RTA_DST the destination stays empty, which isDefaultRoute treats as a default route.
    if (attrs[RTA_DST]) r.dst = Prefix{AttrIP(attrs[RTA_DST], r.family), rtm->rtm_dst_len};
    if (attrs[RTA_GATEWAY]) r.gateway = AttrIP(attrs[RTA_GATEWAY], r.family);
    if (attrs[RTA_PREFSRC]) r.prefsrc = AttrIP(attrs[RTA_PREFSRC], r.family);
    // A route without RTA_OIF gets link index 0, which never matches a nonzero link filter in
    // RouteList.
    r.link_index = static_cast<int>(AttrGet<uint32_t>(attrs[RTA_OIF]).value_or(0));
    // RTA_TABLE holds the full 32-bit table ID; the 8-bit header field is only the fallback.
    r.table = AttrGet<uint32_t>(attrs[RTA_TABLE]).value_or(rtm->rtm_table);
    r.priority = AttrGet<uint32_t>(attrs[RTA_PRIORITY]).value_or(0);
    r.protocol = rtm->rtm_protocol;
    r.scope = rtm->rtm_scope;
    r.type = rtm->rtm_type;
    r.tos = rtm->rtm_tos;
    r.flags = rtm->rtm_flags;
    if (attrs[RTA_MULTIPATH]) r.multipath = parseMultipath(attrs[RTA_MULTIPATH], r.family);
    return r;
}

namespace {

// Add and delete carry the same description of the route.
void putRoute(Message& msg, const Route& r) {
    auto* rtm = msg.Extra<rtmsg>();
    rtm->rtm_family = static_cast<uint8_t>(r.family);
    rtm->rtm_dst_len = static_cast<uint8_t>(r.dst ? r.dst->len : 0);
    rtm->rtm_tos = r.tos;
    // IDs from 256 up do not fit the header byte, so it gets RT_TABLE_UNSPEC and RTA_TABLE, which
    // is always sent, carries the real ID. Example: table 1000 gives rtm_table 0 and RTA_TABLE
    // 1000.
    rtm->rtm_table = static_cast<uint8_t>(r.table < 256 ? r.table : uint32_t{RT_TABLE_UNSPEC});
    rtm->rtm_protocol = r.protocol;
    rtm->rtm_scope = r.scope;
    rtm->rtm_type = r.type;
    rtm->rtm_flags = r.flags;
    if (r.dst) msg.PutIP(RTA_DST, r.dst->addr);
    if (r.gateway) msg.PutIP(RTA_GATEWAY, *r.gateway);
    if (r.prefsrc) msg.PutIP(RTA_PREFSRC, *r.prefsrc);
    // A zero link index and a zero priority are not sent at all, so the message names no link or
    // metric.
    if (r.link_index) mnl_attr_put_u32(msg.hdr(), RTA_OIF, static_cast<uint32_t>(r.link_index));
    if (r.priority) mnl_attr_put_u32(msg.hdr(), RTA_PRIORITY, r.priority);
    mnl_attr_put_u32(msg.hdr(), RTA_TABLE, r.table);
}

}  // namespace

orso::Result<std::vector<Route>> RouteList(uint32_t table, int link_index) {
    // Dumps all families; the table and link filters run in the callback, and 0 for either means
    // any.
    Message msg(RTM_GETROUTE, NLM_F_DUMP);
    msg.Extra<rtmsg>()->rtm_family = AF_UNSPEC;
    std::vector<Route> routes;
    orso::Error err = RouteRequest(msg.hdr(), [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        Route r = ParseRoute(m);
        if ((table == 0 || r.table == table) && (link_index == 0 || r.link_index == link_index))
            routes.push_back(std::move(r));
    });
    if (err) return err;
    return routes;
}

orso::Error RouteReplace(const Route& route) {
    // With NLM_F_CREATE|NLM_F_REPLACE the route is added or overwrites a matching one, so repeated
    // calls do not fail on an existing route.
    Message msg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
    putRoute(msg, route);
    return RouteRequest(msg.hdr());
}

orso::Error RouteDel(const Route& route) {
    Message msg(RTM_DELROUTE, 0);
    putRoute(msg, route);
    return RouteRequest(msg.hdr());
}

}  // namespace vantra::net
