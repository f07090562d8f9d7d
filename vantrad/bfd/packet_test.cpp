// Control packets: the bytes a session sends and what the parser accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "bfd/packet.h"

namespace vantra::bfd {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Copies the fixed array into a vector so that gtest can compare it with, and print it next to,
// the expected bytes.
Bytes bytes(const ControlBytes& b) {
    return Bytes(b.begin(), b.end());
}

// Each case spells out the full encoding of a default bfdConfig for one state and diagnostic, so
// any change to bit positions, byte order or timer fields shows here; the discriminators appear
// most significant byte first.
TEST(BuildControl, ExactBytesPerState) {
    struct Case {
        uint8_t state;
        uint8_t diag;
        uint32_t myDisc;
        uint32_t yourDisc;
        Bytes want;
    };
    const Case cases[] = {
        {kStateDown, kDiagNone, 0x01020304, 0, {0x20, 0x40, 3,    24,   0x01, 0x02, 0x03, 0x04,  //
                                                0,    0,    0,    0,    0x00, 0x04, 0x93, 0xE0,  //
                                                0x00, 0x04, 0x93, 0xE0, 0,    0,    0,    0}},
        {kStateInit, kDiagNone, 0x01020304, 0x0A0B0C0D, {0x20, 0x80, 3,    24,   0x01, 0x02,
                                                         0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D,  //
                                                         0x00, 0x04, 0x93, 0xE0, 0x00, 0x04,
                                                         0x93, 0xE0, 0,    0,    0,    0}},
        {kStateUp, kDiagNone, 0xDEADBEEF, 0x0A0B0C0D, {0x20, 0xC0, 3,    24,   0xDE, 0xAD,
                                                       0xBE, 0xEF, 0x0A, 0x0B, 0x0C, 0x0D,  //
                                                       0x00, 0x04, 0x93, 0xE0, 0x00, 0x04,
                                                       0x93, 0xE0, 0,    0,    0,    0}},
        {kStateDown, kDiagTimeExpired, 0xDEADBEEF, 0, {0x21, 0x40, 3,    24,   0xDE, 0xAD,
                                                       0xBE, 0xEF, 0,    0,    0,    0,  //
                                                       0x00, 0x04, 0x93, 0xE0, 0x00, 0x04,
                                                       0x93, 0xE0, 0,    0,    0,    0}},
        {kStateDown,
         kDiagNeighborDown,
         0xDEADBEEF,
         0x0A0B0C0D,
         {0x23, 0x40, 3,    24,   0xDE, 0xAD, 0xBE, 0xEF, 0x0A, 0x0B, 0x0C, 0x0D,  //
          0x00, 0x04, 0x93, 0xE0, 0x00, 0x04, 0x93, 0xE0, 0,    0,    0,    0}},
    };
    // The trace names the failing case, which the byte vectors alone do not make plain.
    for (const Case& c : cases)
        EXPECT_EQ(bytes(buildControl(bfdConfig{}, c.state, c.diag, c.myDisc, c.yourDisc)), c.want)
            << "state=" << int(c.state) << " diag=" << int(c.diag);
}

// Goes through the parser so that the timers are checked as numbers: Tx 1s must come out as
// 1,000,000 microseconds and Rx 250ms as 250,000.
TEST(BuildControl, TimersInMicroseconds) {
    bfdConfig cfg{.Tx = 1s, .Rx = 250ms, .DetectMult = 5};
    auto parsed = parseBfdControl(buildControl(cfg, kStateUp, kDiagNone, 7, 9));
    ASSERT_TRUE(parsed) << parsed.error().message();
    const ControlPacket& p = *parsed;
    EXPECT_EQ(p.DesiredMinTxInterval, 1'000'000u);
    EXPECT_EQ(p.RequiredMinRxInterval, 250'000u);
    EXPECT_EQ(p.DetectMult, 5);
    EXPECT_EQ(p.MyDiscriminator, 7u);
    EXPECT_EQ(p.YourDiscriminator, 9u);
}

// Covers a config kept as it is, an all-zero one filled in full, and a negative Tx replaced while
// the valid Rx and multiplier stay.
TEST(BfdConfig, Defaults) {
    struct Case {
        bfdConfig in;
        bfdConfig want;
    };
    const Case cases[] = {
        {{300ms, 300ms, 3}, {300ms, 300ms, 3}},
        {{0ms, 0ms, 0}, {500ms, 500ms, 3}},
        {{-1ms, 100ms, 1}, {500ms, 100ms, 1}},
    };
    for (const Case& c : cases) {
        bfdConfig got = c.in.withDefaults();
        EXPECT_EQ(got.Tx, c.want.Tx);
        EXPECT_EQ(got.Rx, c.want.Rx);
        EXPECT_EQ(got.DetectMult, c.want.DetectMult);
    }
}

TEST(ParseBfdControl, Failures) {
    struct Case {
        Bytes in;
        const char* want;
    };
    // A valid packet to corrupt: wrongLength keeps 24 bytes but claims 25, and longer has 25 bytes
    // that still claim 24.
    Bytes up = bytes(buildControl(bfdConfig{}, kStateUp, kDiagNone, 1, 2));
    Bytes wrongLength = up;
    wrongLength[3] = 25;
    Bytes longer = up;
    longer.push_back(0);  // 25 bytes that still say 24
    // Empty and 23-byte input fail the size check before the length byte is read, which also keeps
    // the empty case from reading b[3].
    const Case cases[] = {
        {{}, "short bfd packet"},
        {Bytes(up.begin(), up.begin() + 23), "short bfd packet"},
        {wrongLength, "length mismatch"},
        {longer, "length mismatch"},
    };
    for (const Case& c : cases) {
        const orso::Error err = parseBfdControl(c.in).error();
        // Asserting an error first keeps the message compare from running on input that parsed.
        ASSERT_TRUE(err) << c.in.size();
        EXPECT_EQ(err.message(), c.want);
    }
}

TEST(ParseBfdControl, AnyFieldsWithMatchingLength) {
    // Only the length byte is checked here: what the fields may hold is the exchange's business.
    Bytes b = {0xFF, 0x3F, 0, 24, 0x80, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE,
               0,    0,    0, 0,  0,    0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    auto parsed = parseBfdControl(b);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const ControlPacket& p = *parsed;
    // 0xFF in byte 0 gives version 7 and diag 0x1f, the largest each field can hold, and the
    // parser takes them.
    EXPECT_EQ(p.Version, 7);
    EXPECT_EQ(p.Diag, 0x1f);
    EXPECT_EQ(p.State, 0);
    EXPECT_TRUE(p.Poll && p.Final && p.ControlPlaneIndependent && p.AuthPresent && p.Demand &&
                p.Multipoint);
    EXPECT_EQ(p.Length, 24);
    EXPECT_EQ(p.MyDiscriminator, 0x80000001u);
    EXPECT_EQ(p.YourDiscriminator, 0xFFFFFFFEu);
    EXPECT_EQ(p.RequiredMinEchoRxInterval, 0x12345678u);
    // Encoding the parsed packet must give back the same bytes, so every flag and field survives
    // the round trip.
    EXPECT_EQ(bytes(encodeControl(p)), b);

    // 280 bytes: the length byte is compared modulo 256.
    Bytes big(280, 0);
    big[3] = 24;
    EXPECT_TRUE(parseBfdControl(big));
}

TEST(RandomDisc, VariesAndIsNeverZero) {
    // Four equal draws from the random source would mean it is not used.
    uint32_t first = randomDisc();
    EXPECT_NE(first, 0u);
    bool differs = false;
    // Stops at the first draw that differs; only the first value is checked against zero.
    for (int i = 0; i < 4 && !differs; ++i) differs = randomDisc() != first;
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace vantra::bfd
