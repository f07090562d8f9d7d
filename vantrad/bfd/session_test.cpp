// When a session's peer counts as up, step by step as its exchange goes: the grace of a start,
// a peer that never hears us, a handshake, a peer that stops hearing us, silence.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session.h"

namespace vantra::bfd {
namespace {

constexpr int64_t kMs = 1'000'000;

const char* text(routeChange c) {
    switch (c) {
        case routeChange::none:
            return "none";
        case routeChange::withdraw:
            return "withdraw";
        case routeChange::restore:
            return "restore";
    }
    return "?";
}

std::shared_ptr<bfdPeerSession> session() {
    auto remote = net::ParseIP("10.9.0.2");
    EXPECT_TRUE(remote);
    return newBfdPeerSession({"peerB", {}}, remote ? *remote : net::IP{}, 20, {});
}

struct Step {
    int64_t atMs;  // after the start
    // What the peer's packet says (it echoes our discriminator); none: a tick of the loop.
    std::optional<uint8_t> peerSays;
    routeChange want;
    bool up;
};

// Plays the steps as the event loop would: a packet goes through the exchange, a tick checks its
// detection time, and either is followed by the session's verdict.
void play(bfdPeerSession& s, const std::vector<Step>& steps) {
    const int64_t t0 = s.graceUntil - s.grace();
    for (const Step& st : steps) {
        SCOPED_TRACE(std::to_string(st.atMs) + " ms");
        int64_t now = t0 + st.atMs * kMs;
        if (st.peerSays) {
            ControlPacket p;
            p.Version = 1;
            p.State = *st.peerSays;
            p.DetectMult = 3;
            p.MyDiscriminator = 0x0B0B0B0B;
            p.YourDiscriminator = s.fsm->localDisc;
            ASSERT_TRUE(s.fsm->receive(p, now));
        } else {
            s.fsm->expire(now, s.detectTime());
        }
        EXPECT_STREQ(text(s.settle(now)), text(st.want));
        EXPECT_EQ(s.isUp(), st.up);
    }
}

TEST(BfdPeerSession, UpDownAsTheExchangeGoes) {
    const routeChange none = routeChange::none, withdraw = routeChange::withdraw,
                      restore = routeChange::restore;
    const uint8_t down = kStateDown, init = kStateInit, up = kStateUp;
    const std::nullopt_t tick = std::nullopt;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"silent from the start: up for its grace, then down once",
         {{300, tick, none, true},
          {1500, tick, none, true},
          {1501, tick, withdraw, false},
          {1800, tick, none, false}}},
        {"talks but never hears us: down after the grace all the same",
         {{100, down, none, true},
          {400, down, none, true},
          {1500, down, none, true},
          {1600, down, withdraw, false},
          {1900, down, none, false},
          {2000, tick, none, false}}},
        {"handshake, then it stops hearing us: down at its word, up after a new handshake",
         {{100, down, none, true},
          {400, up, none, true},
          {5000, down, withdraw, false},
          {5300, down, none, false},
          {5600, up, restore, true}}},
        {"up, then silent: down after the detection time",
         {{100, init, none, true},
          {400, up, none, true},
          {1300, tick, none, true},
          {1301, tick, withdraw, false},
          {1600, tick, none, false}}},
        {"up within the grace and down again: no grace left",
         {{100, init, none, true}, {200, down, withdraw, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = session();
        s->start();
        play(*s, c.steps);
    }
}

TEST(BfdPeerSession, ContinuedExchangeKeepsItsStateAndDiscriminator) {
    auto first = session();
    first->start();
    play(*first, {{100, kStateInit, routeChange::none, true}});
    auto next = session();
    next->start(first->fsm);
    EXPECT_EQ(next->fsm, first->fsm);
    EXPECT_EQ(next->fsm->state, kStateUp);
    // Its verdicts start over: up, and down at once when the peer stops hearing us.
    play(*next,
         {{50, kStateUp, routeChange::none, true}, {60, kStateDown, routeChange::withdraw, false}});

    auto fresh = session();
    fresh->start();
    EXPECT_EQ(fresh->fsm->state, kStateDown);
    EXPECT_NE(fresh->fsm->localDisc, first->fsm->localDisc);
    EXPECT_EQ(fresh->fsm->remoteDisc, 0u);
}

}  // namespace
}  // namespace vantra::bfd
