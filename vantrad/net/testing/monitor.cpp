/*
 * Opens an rtnetlink socket subscribed to link, address, route and rule notifications, and Drain
 * records the message type and first header byte of each one until the socket stays quiet.
 */
#include "net/testing/monitor.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <poll.h>

namespace vantra::net::testing {

NetlinkMonitor::NetlinkMonitor() {
    sock_ = mnl_socket_open(NETLINK_ROUTE);
    EXPECT_NE(sock_, nullptr);
    // When the socket did not open, Drain returns nothing and the destructor has nothing to close.
    if (!sock_) return;
    unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE;
    EXPECT_EQ(mnl_socket_bind(sock_, groups, MNL_SOCKET_AUTOPID), 0);
    // The IPv6 rule group has no RTMGRP_ bit, so it is joined by group number after the bind.
    for (unsigned group : {RTNLGRP_IPV6_RULE}) {
        int g = static_cast<int>(group);
        EXPECT_EQ(mnl_socket_setsockopt(sock_, NETLINK_ADD_MEMBERSHIP, &g, sizeof g), 0);
    }
}

NetlinkMonitor::~NetlinkMonitor() {
    if (sock_) mnl_socket_close(sock_);
}

std::vector<NetlinkMonitor::Event> NetlinkMonitor::Drain(std::chrono::milliseconds quiet) {
    std::vector<Event> events;
    if (!sock_) return events;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    pollfd pfd{mnl_socket_get_fd(sock_), POLLIN, 0};
    // Each poll waits up to quiet, so a steady stream keeps the loop going. It ends when quiet
    // passes with nothing, on a poll error, or on a failed read.
    while (poll(&pfd, 1, static_cast<int>(quiet.count())) > 0) {
        ssize_t got = mnl_socket_recvfrom(sock_, buf, sizeof buf);
        if (got <= 0) break;
        int len = static_cast<int>(got);
        // One datagram can hold several messages; each one is walked in turn.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); mnl_nlmsg_ok(h, len);
             h = mnl_nlmsg_next(h, &len))
            events.push_back({h->nlmsg_type, *static_cast<uint8_t*>(mnl_nlmsg_get_payload(h))});
    }
    return events;
}

}  // namespace vantra::net::testing
