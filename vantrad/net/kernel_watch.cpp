/*
 * Reports kernel changes that touch objects the daemon owns. One thread waits with epoll on a
 * netlink route socket subscribed to link, route and IPv4 rule notifications, on an eventfd that
 * stops it, and on pidfds of userspace WireGuard processes handed over by WatchUserspace. Each
 * notification is matched against the owned list that the owned callback supplies, and every owned
 * entry it concerns gets one event through onEvent with that entry's key. The destructor stops the
 * handing of pidfds, wakes and joins the thread, and only then closes the descriptors.
 */
#include "net/kernel_watch.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "net/link.h"
#include "net/route.h"
#include "net/rule.h"
#include "net/wglink.h"
#include "orso/format.h"
#include "orso/log.h"

namespace vantra::net {

namespace {

// A notification is a few hundred bytes; a link's with every statistic a few KiB.
constexpr size_t kReceiveSize = 32 * 1024;
// The daemon installs IPv4 rules only, and routes of both families.
constexpr unsigned kGroups[] = {RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE,
                                RTNLGRP_IPV4_RULE};

// The descriptor itself is stored as the event data; loop dispatches on it.
orso::Error watchFd(int epoll, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return orso::Error::from_errno(errno);
    return {};
}

std::string routeDst(const Route& r) {
    return r.dst ? r.dst->Masked().String() : "default";
}

}  // namespace

orso::Result<std::unique_ptr<KernelWatch>> WatchKernel(OwnedFn owned, KernelEventFn onEvent) {
    int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (nl < 0) return orso::errorf("netlink socket: %w", orso::Error::from_errno(errno));
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Closes every descriptor opened so far; any that failed is negative and skipped.
    auto fail = [&](const char* step) {
        orso::Error err = orso::errorf("%s: %w", step, orso::Error::from_errno(errno));
        for (int fd : {nl, epoll, wake})
            if (fd >= 0) close(fd);
        return err;
    };
    if (epoll < 0) return fail("epoll");
    if (wake < 0) return fail("eventfd");
    // Bound to a port of its own: the kernel does not deliver its notifications to port 0, its
    // own.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // An all-zero address with nl_pid 0 asks the kernel to choose the port.
    if (bind(nl, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail("bind");
    for (unsigned group : kGroups) {
        if (setsockopt(nl, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            return fail("subscribe");
    }
    if (watchFd(epoll, nl) || watchFd(epoll, wake)) return fail("epoll_ctl");
    std::unique_ptr<KernelWatch> watch(
        new KernelWatch(std::move(owned), std::move(onEvent), nl, epoll, wake));
    // Registered only after the thread runs: processes already running are handed at once in this
    // thread, later ones in the starting thread, each through addChild under mu_.
    WatchUserspace(
        [w = watch.get()](const std::string& name, int pidfd) { w->addChild(name, pidfd); });
    return watch;
}

KernelWatch::KernelWatch(OwnedFn owned, KernelEventFn onEvent, int nl, int epoll, int wake)
    : owned_(std::move(owned)),
      onEvent_(std::move(onEvent)),
      nl_(nl),
      epoll_(epoll),
      wake_(wake),
      buf_(kReceiveSize) {
    // Started last, after every member it reads is set.
    loop_ = std::thread([this] { loop(); });
}

KernelWatch::~KernelWatch() {
    // Must come first: once it returns, addChild is not called again, so children_ no longer grows
    // behind the join.
    WatchUserspace({});
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // Joined before any close, so the thread never waits on or reads a closed descriptor.
    loop_.join();
    for (const auto& [fd, _] : children_) close(fd);
    close(nl_);
    close(epoll_);
    close(wake_);
}

// The pidfd is owned from here on: it is closed either at once, if epoll will not take it, or by
// childEnded or the destructor.
void KernelWatch::addChild(const std::string& name, int pidfd) {
    std::lock_guard lock(mu_);
    if (watchFd(epoll_, pidfd)) {
        close(pidfd);
        return;
    }
    children_[pidfd] = name;
}

void KernelWatch::loop() {
    epoll_event ready[8];
    for (;;) {
        // At most 8 ready descriptors per wait; any epoll error other than EINTR is logged and
        // ends the watch for good.
        int n = epoll_wait(epoll_, ready, 8, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            orso::logf("kernel watch: %v", orso::Error::from_errno(errno));
            return;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            // Returns even when other descriptors are ready in the same batch.
            if (fd == wake_) return;
            if (fd == nl_) {
                receive();
            } else {
                childEnded(fd);
            }
        }
    }
}

// Drains the non-blocking socket until EAGAIN, so one wake-up handles every queued notification.
void KernelWatch::receive() {
    // Asked once per wake-up: a deleted link takes a burst of routes with it.
    std::vector<Owned> owned;
    bool asked = false;
    // Fetches the owned list at most once per call, and only when a notification is about to be
    // reported.
    auto ours = [&]() -> const std::vector<Owned>& {
        if (!asked) owned = owned_();
        asked = true;
        return owned;
    };
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t got = recvfrom(nl_, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The queue overflowed: whatever was dropped may have been ours.
            if (errno == ENOBUFS) {
                // Lost notifications cannot be matched, so every owned entry gets an event.
                report(
                    ours(), [](const Owned&) { return true; }, "kernel notifications lost");
                continue;
            }
            if (errno != EAGAIN) orso::logf("kernel watch: %v", orso::Error::from_errno(errno));
            return;
        }
        if (from.nl_pid != 0) continue;  // only the kernel's own notifications count
        int left = static_cast<int>(got);
        for (auto* m = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
            switch (m->nlmsg_type) {
                case RTM_NEWLINK:
                case RTM_DELLINK: {
                    if (mnl_nlmsg_get_payload_len(m) < sizeof(ifinfomsg)) break;
                    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
                    const bool removed = m->nlmsg_type == RTM_DELLINK;
                    // A new link counts as changed in every flag, so one created down is news.
                    if (!removed && !((ifi->ifi_change & IFF_UP) && !(ifi->ifi_flags & IFF_UP)))
                        break;
                    const Link link = ParseLink(m);
                    report(
                        ours(), [&](const Owned& o) { return o.ifName == link.name; },
                        orso::format("link %s %s", link.name, removed ? "removed" : "down"));
                    break;
                }
                // Routes that come back count too: BFD restores a peer's, and a record
                // written while they were withdrawn would go on saying they are missing.
                case RTM_NEWROUTE:
                case RTM_DELROUTE: {
                    if (mnl_nlmsg_get_payload_len(m) < sizeof(rtmsg)) break;
                    const Route r = ParseRoute(m);
                    char dev[IF_NAMESIZE] = "";
                    // The device name is looked up only for main-table routes that have a device;
                    // otherwise dev stays empty.
                    if (r.table == RT_TABLE_MAIN && r.link_index)
                        if_indextoname(static_cast<unsigned>(r.link_index), dev);
                    report(
                        ours(),
                        [&](const Owned& o) {
                            // A route concerns an entry through the entry's own table, when it has
                            // one, or as a main-table route on the entry's link.
                            return (o.table && r.table == o.table) ||
                                   (r.table == RT_TABLE_MAIN && o.ifName == dev);
                        },
                        orso::format("route %s table %d %s", routeDst(r), r.table,
                                     m->nlmsg_type == RTM_DELROUTE ? "removed" : "added"));
                    break;
                }
                case RTM_DELRULE: {
                    if (mnl_nlmsg_get_payload_len(m) < sizeof(fib_rule_hdr)) break;
                    const Rule r = ParseRule(m);
                    // A rule without a priority counts as priority 0.
                    const uint32_t priority = r.priority.value_or(0);
                    report(
                        ours(),
                        [&](const Owned& o) {
                            return o.table && (r.table == o.table || priority == o.rulePriority);
                        },
                        orso::format("rule priority %d table %d removed", priority, r.table));
                    break;
                }
                default:
                    break;
            }
        }
    }
}

// An unknown pidfd is ignored; the entry is erased under mu_, while the epoll removal, the close
// and the report happen outside it.
void KernelWatch::childEnded(int pidfd) {
    std::string name;
    {
        std::lock_guard lock(mu_);
        auto it = children_.find(pidfd);
        if (it == children_.end()) return;
        name = it->second;
        children_.erase(it);
    }
    epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
    close(pidfd);
    // Asks owned_ afresh, since this path does not go through receive's cached list.
    report(
        owned_(), [&](const Owned& o) { return o.ifName == name; },
        orso::format("userspace WireGuard of %s ended", name));
}

void KernelWatch::report(const std::vector<Owned>& owned,
                         const std::function<bool(const Owned&)>& concerns,
                         const std::string& what) {
    // One event per concerned entry, so two entries owning the same link both hear of it.
    for (const Owned& o : owned)
        if (concerns(o)) onEvent_({o.key, what});
}

}  // namespace vantra::net
