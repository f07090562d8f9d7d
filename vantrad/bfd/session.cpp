#include "session.h"

#include <random>

#include "port.h"

namespace vantra::bfd {

int64_t monoNow() {
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

void bfdPeerSession::start(std::shared_ptr<BfdFsm> continued) {
    int64_t now = monoNow();
    fsm = std::move(continued);
    if (!fsm) {
        fsm = std::make_shared<BfdFsm>();
        fsm->localDisc = randomDisc();
        fsm->lastRx = now;
    }
    up = true;
    changedAt = now;
    graceUntil = now + grace();
    // The first send comes at a random point of the first interval: sessions started together
    // would otherwise send, and their peers answer, in one burst larger than a socket's receive
    // buffer.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    nextTick = now + std::uniform_int_distribution<int64_t>(1, cfg.Tx.count())(rng);
}

routeChange bfdPeerSession::settle(int64_t now) {
    // Only the loop writes up: a load and a store need no locked exchange.
    if (fsm->state == kStateUp) {
        graceUntil = 0;  // leaving Up from now on is down at once
        if (up.load()) return routeChange::none;
        up.store(true);
        changedAt.store(now);
        return routeChange::restore;
    }
    if (now <= graceUntil || !up.load()) return routeChange::none;
    up.store(false);
    changedAt.store(now);
    return routeChange::withdraw;
}

std::shared_ptr<bfdPeerSession> newBfdPeerSession(routedPeer peer, const net::IP& remote,
                                                  int32_t metric, const bfdConfig& cfg) {
    auto s = std::make_shared<bfdPeerSession>();
    s->remoteIP = remote;
    s->remote = sockAddr(remote);
    s->metric = metric;
    s->peer = std::move(peer);
    s->cfg = cfg.withDefaults();
    return s;
}

}  // namespace vantra::bfd
