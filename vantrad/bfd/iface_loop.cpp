// An interface's BFD as the event loop (loop.h) serves it. Every session's next send is an entry
// of one timer heap; the loop sleeps in ppoll on the sockets and a wake-up descriptor until the
// earliest entry of any interface is due, drains the socket with recvmmsg, and sends all due
// packets with one sendmmsg.
//
// After draining the socket the loop stops watching it for a few milliseconds, so that a busy
// interface reads its peers' packets in batches rather than with a wake-up each. The socket is
// drained again before every tick, so a timeout is never decided on a packet left unread, and
// an accepted packet's time is at most that pause late, far inside a detection time.
//
// Sends never block: a send that cannot be queued at once fails (EAGAIN) and is logged like any
// other failed send, in place of a per-packet write time limit, so one peer never holds up the
// ticks of the others.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "iface.h"
#include "port.h"
#include "net/peer_routes.h"
#include "orso/log.h"

namespace vantra::bfd {

namespace {

// Sends due this close to the earliest one go out with it, so that neighbouring sessions share
// their wake-ups and system calls.
constexpr int64_t kTickSlack = 10'000'000;
// How long the socket goes unwatched after a drain.
constexpr int64_t kRecvPause = 10'000'000;

// The heap's order, as an object so that the comparison is inlined.
constexpr auto laterTick = [](const auto& a, const auto& b) { return a.tick > b.tick; };

}  // namespace

int64_t ifaceBFD::prepare(int64_t now, pollfd& fd) {
    bool watchSocket = now >= recvPausedUntil_;
    fd = {watchSocket ? pc_ : -1, POLLIN, 0};  // poll ignores negative descriptors
    int64_t wakeAt = heap_.empty() ? INT64_MAX : heap_.front().tick;
    if (!watchSocket) wakeAt = std::min(wakeAt, recvPausedUntil_);
    return wakeAt;
}

void ifaceBFD::takePending() {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    for (SessionPtr& s : pending_) schedule(std::move(s));
    pending_.clear();
}

void ifaceBFD::serve(short revents, bfdBatch& batch) {
    int64_t now = monoNow();
    bool due = !heap_.empty() && heap_.front().tick <= now + kTickSlack;
    if ((revents & POLLIN) || due) {
        receive(batch);
        recvPausedUntil_ = now + kRecvPause;
    }
    if (due) tick(now, batch);
}

void ifaceBFD::receive(bfdBatch& b) {
    for (;;) {
        for (mmsghdr& h : b.recvHdrs) h.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        int n = recvmmsg(pc_, b.recvHdrs.data(), bfdBatch::kRecvBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        int64_t now = monoNow();
        {
            // Every session in remoteIndex_ is also in heap_ or pending_, which only this thread
            // empties, so the sessions found stay valid until the batch is handled.
            std::lock_guard lock(mu_);
            for (int i = 0; i < n; ++i) {
                const sockaddr_in& from = b.recvNames[i];
                auto it = from.sin_family == AF_INET ? remoteIndex_.find(from.sin_addr.s_addr)
                                                     : remoteIndex_.end();
                b.recvTargets[i] = it != remoteIndex_.end() ? it->second.get() : nullptr;
            }
        }
        for (int i = 0; i < n; ++i) {
            if (b.recvTargets[i])
                handlePacket(*b.recvTargets[i], {b.recvBufs[i].data(), b.recvHdrs[i].msg_len}, now);
        }
        if (static_cast<size_t>(n) < bfdBatch::kRecvBatch) return;
    }
}

void ifaceBFD::handlePacket(bfdPeerSession& s, std::span<const uint8_t> b, int64_t now) {
    // A datagram that is no control packet is dropped, as the exchange expects of noise.
    auto p = parseBfdControl(b);
    if (!p || s.cancelled || !s.fsm->receive(*p, now)) return;
    settle(s, now);
}

void ifaceBFD::settle(bfdPeerSession& s, int64_t now) {
    switch (s.settle(now)) {
        case routeChange::none:
            return;
        case routeChange::withdraw:
            orso::logf("bfd down: if=%s peer=%s remote=%s", ifName_, s.peer.key,
                       s.remoteIP.String());
            postRoutes([self = s.shared_from_this(), ifName = ifName_] {
                if (!self->cancelled)
                    net::delPeerDataRoutes(ifName, self->peer.allowedIPs, self->remoteIP);
            });
            return;
        case routeChange::restore:
            orso::logf("bfd up: if=%s peer=%s remote=%s", ifName_, s.peer.key, s.remoteIP.String());
            postRoutes([self = s.shared_from_this(), ifName = ifName_] {
                if (self->cancelled) return;
                if (orso::Error err =
                        net::addRoutesForPeer(ifName, self->peer.allowedIPs, self->metric))
                    orso::logf("bfd up: restore routes if=%s peer=%s err=%v", ifName,
                               self->peer.key, err);
            });
            return;
    }
}

void ifaceBFD::postRoutes(std::function<void()> change) {
    // Without a task the routes stay as they are until the session changes again.
    if (orso::Error err = routes_.Post(std::move(change)))
        orso::logf("bfd routes if=%s: %v", ifName_, err);
}

void ifaceBFD::schedule(SessionPtr s) {
    heap_.push_back({s->nextTick, std::move(s)});
    std::push_heap(heap_.begin(), heap_.end(), laterTick);
}

void ifaceBFD::tick(int64_t now, bfdBatch& b) {
    std::vector<SessionPtr>& due = b.due;
    due.clear();
    while (!heap_.empty() && heap_.front().tick <= now + kTickSlack) {
        std::pop_heap(heap_.begin(), heap_.end(), laterTick);
        SessionPtr s = std::move(heap_.back().s);
        heap_.pop_back();
        if (!s->cancelled) due.push_back(std::move(s));
    }
    if (due.empty()) return;
    // Timeouts first, so that a session that goes down says so in this very packet.
    for (const SessionPtr& s : due) checkTimeout(*s, now);
    auto silent =
        std::partition(due.begin(), due.end(), [](const SessionPtr& s) { return !s->shadowed; });
    send(static_cast<size_t>(silent - due.begin()), b);
    for (SessionPtr& s : due) {
        s->nextTick += s->cfg.Tx.count();
        // A loop that fell behind resumes the rhythm instead of sending a burst.
        if (s->nextTick <= now) s->nextTick = now + s->cfg.Tx.count();
        schedule(std::move(s));
    }
    due.clear();
}

void ifaceBFD::send(size_t n, bfdBatch& b) {
    if (b.sendHdrs.size() < n) {
        b.sendHdrs.resize(n);
        b.sendIovs.resize(n);
        b.sendPackets.resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
        bfdPeerSession& s = *b.due[i];
        b.sendPackets[i] = s.fsm->packet(s.cfg);
        b.sendIovs[i] = {b.sendPackets[i].data(), b.sendPackets[i].size()};
        msghdr& h = b.sendHdrs[i].msg_hdr;
        h = {};
        h.msg_name = &s.remote;
        h.msg_namelen = sizeof s.remote;
        h.msg_iov = &b.sendIovs[i];
        h.msg_iovlen = 1;
    }
    // sendmmsg stops at the first failing message; it is retried alone to learn its error.
    for (size_t i = 0; i < n;) {
        int r = sendmmsg(pc_, &b.sendHdrs[i], static_cast<unsigned>(n - i), MSG_DONTWAIT);
        if (r > 0) {
            i += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        const bfdPeerSession& s = *b.due[i];
        orso::logf("bfd send if=%s peer=%s: %v", ifName_, s.peer.key,
                   orso::errorf("write udp %s->%s: %w", hostPort(localIP_), hostPort(s.remoteIP),
                                orso::Error::from_errno(r < 0 ? errno : EIO)));
        ++i;
    }
}

void ifaceBFD::checkTimeout(bfdPeerSession& s, int64_t now) {
    s.fsm->expire(now, s.detectTime());
    settle(s, now);
}

}  // namespace vantra::bfd
