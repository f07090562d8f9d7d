// The exchange's state machine: what each received state does in each local state, which
// packets do not count, and the detection time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fsm.h"

namespace vantra::bfd {
namespace {

constexpr uint32_t kOurs = 0x0A0A0A0A;
constexpr uint32_t kTheirs = 0x0B0B0B0B;
constexpr int64_t kDetect = 900'000'000;

const char* name(uint8_t state) {
    static const char* names[] = {"AdminDown", "Down", "Init", "Up"};
    return state < 4 ? names[state] : "?";
}

// A packet as the peer's exchange sends it.
ControlPacket from(uint8_t state, uint32_t yourDisc) {
    ControlPacket p;
    p.Version = 1;
    p.State = state;
    p.DetectMult = 3;
    p.Length = kControlLen;
    p.MyDiscriminator = kTheirs;
    p.YourDiscriminator = yourDisc;
    p.DesiredMinTxInterval = p.RequiredMinRxInterval = 300'000;
    return p;
}

// A session in the given state that last went down on a timeout and heard from the peer at 0.
BfdFsm at(uint8_t state) {
    BfdFsm f;
    f.state = state;
    f.diag = kDiagTimeExpired;
    f.localDisc = kOurs;
    f.remoteDisc = state == kStateDown ? 0 : kTheirs;
    return f;
}

TEST(BfdFsm, ReceivedStateInEachLocalState) {
    struct Case {
        uint8_t local;
        uint8_t received;
        uint32_t yourDisc;
        uint8_t want;
        uint8_t wantDiag;
    };
    constexpr uint8_t AD = kStateAdminDown, D = kStateDown, I = kStateInit, U = kStateUp;
    constexpr uint8_t keep = kDiagTimeExpired, none = kDiagNone, told = kDiagNeighborDown;
    const Case cases[] = {
        // The peer echoes our discriminator.
        {D, AD, kOurs, D, keep},
        {D, D, kOurs, I, keep},
        {D, I, kOurs, U, none},
        {D, U, kOurs, D, keep},  // it thinks it is up with us, we are not: wait for its Down
        {I, AD, kOurs, D, told},
        {I, D, kOurs, I, keep},
        {I, I, kOurs, U, none},
        {I, U, kOurs, U, none},
        {U, AD, kOurs, D, told},
        {U, D, kOurs, D, told},  // it no longer hears us
        {U, I, kOurs, U, keep},
        {U, U, kOurs, U, keep},
        // The peer has not heard us (or has forgotten us): Down and AdminDown count.
        {D, D, 0, I, keep},
        {U, D, 0, D, told},
        {U, AD, 0, D, told},
        // An older vantrad says Up whenever it hears us and never echoes: that is an Init.
        {D, U, 0, U, none},
        {I, U, 0, U, none},
        {U, U, 0, U, keep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.local)) + " receives " + name(c.received) +
                     (c.yourDisc ? "" : " without our discriminator"));
        BfdFsm f = at(c.local);
        ASSERT_TRUE(f.receive(from(c.received, c.yourDisc), 500));
        EXPECT_STREQ(name(f.state), name(c.want));
        EXPECT_EQ(int(f.diag), int(c.wantDiag));
        EXPECT_EQ(f.remoteDisc, kTheirs);
        EXPECT_EQ(f.lastRx, 500);
    }
}

TEST(BfdFsm, PacketsThatDoNotCount) {
    struct Case {
        const char* name;
        uint8_t local;
        ControlPacket p;
    };
    auto with = [](uint8_t state, uint32_t yourDisc, auto change) {
        ControlPacket p = from(state, yourDisc);
        change(p);
        return p;
    };
    const auto same = [](ControlPacket&) {};
    const Case cases[] = {
        {"version 0", kStateUp, with(kStateUp, kOurs, [](ControlPacket& p) { p.Version = 0; })},
        {"version 2", kStateUp, with(kStateUp, kOurs, [](ControlPacket& p) { p.Version = 2; })},
        {"detect multiplier 0", kStateUp,
         with(kStateUp, kOurs, [](ControlPacket& p) { p.DetectMult = 0; })},
        {"multipoint", kStateUp,
         with(kStateUp, kOurs, [](ControlPacket& p) { p.Multipoint = true; })},
        {"authentication", kStateUp,
         with(kStateUp, kOurs, [](ControlPacket& p) { p.AuthPresent = true; })},
        {"my discriminator 0", kStateUp,
         with(kStateUp, kOurs, [](ControlPacket& p) { p.MyDiscriminator = 0; })},
        {"another session's discriminator, Up", kStateUp, with(kStateUp, 0x0C0C0C0C, same)},
        {"another session's discriminator, Down", kStateUp, with(kStateDown, 0x0C0C0C0C, same)},
        {"another session's discriminator, Init", kStateDown, with(kStateInit, 0x0C0C0C0C, same)},
        {"Init without our discriminator", kStateDown, with(kStateInit, 0, same)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BfdFsm f = at(c.local);
        const BfdFsm before = f;
        EXPECT_FALSE(f.receive(c.p, 500));
        EXPECT_EQ(f.state, before.state);
        EXPECT_EQ(int(f.diag), int(before.diag));
        EXPECT_EQ(f.remoteDisc, before.remoteDisc);
        EXPECT_EQ(f.lastRx, before.lastRx);
    }
}

TEST(BfdFsm, DetectionTime) {
    struct Case {
        uint8_t local;
        int64_t silentFor;
        uint8_t want;
        uint8_t wantDiag;
        uint32_t wantRemoteDisc;
    };
    const Case cases[] = {
        {kStateUp, kDetect, kStateUp, kDiagNone, kTheirs},
        {kStateUp, kDetect + 1, kStateDown, kDiagTimeExpired, 0},
        {kStateInit, kDetect, kStateInit, kDiagNone, kTheirs},
        {kStateInit, kDetect + 1, kStateDown, kDiagTimeExpired, 0},
        // Down stays Down, but forgets the peer: its next packets may come from a new session.
        {kStateDown, kDetect, kStateDown, kDiagNone, kTheirs},
        {kStateDown, kDetect + 1, kStateDown, kDiagNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.local)) + " silent for " + std::to_string(c.silentFor));
        BfdFsm f = at(c.local);
        f.diag = kDiagNone;
        f.remoteDisc = kTheirs;
        f.lastRx = 1000;
        f.expire(1000 + c.silentFor, kDetect);
        EXPECT_STREQ(name(f.state), name(c.want));
        EXPECT_EQ(int(f.diag), int(c.wantDiag));
        EXPECT_EQ(f.remoteDisc, c.wantRemoteDisc);
    }
}

TEST(BfdFsm, SendsItsStateAndEchoesThePeer) {
    BfdFsm f = at(kStateInit);
    auto parsed = parseBfdControl(f.packet(bfdConfig{}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    const ControlPacket& p = *parsed;
    EXPECT_EQ(p.State, kStateInit);
    EXPECT_EQ(p.Diag, kDiagTimeExpired);
    EXPECT_EQ(p.MyDiscriminator, kOurs);
    EXPECT_EQ(p.YourDiscriminator, kTheirs);
    EXPECT_EQ(p.DetectMult, 3);
}

}  // namespace
}  // namespace vantra::bfd
