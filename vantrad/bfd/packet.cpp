/*
 * Turns control packets into their fixed byte form and back, builds a packet from a session's
 * config, fills unset timers with defaults, and draws nonzero discriminators. Multi-byte fields go
 * most significant byte first through putU32 and getU32. encodeControl and parseBfdControl use the
 * same bit layout, so encoding a parsed packet gives back its bytes.
 */
#include "bfd/packet.h"

#include <sys/random.h>

namespace vantra::bfd {

namespace {

// Writes v most significant byte first, so 0x01020304 becomes 01 02 03 04; getU32 reads it back
// the same way.
void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t getU32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Truncates toward zero to whole microseconds: 250ms gives 250000 and 1s gives 1000000.
uint32_t micros(std::chrono::nanoseconds d) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

// Each field is filled on its own: zero or negative timers become 500 ms and a zero multiplier
// becomes 3, so {-1ms, 100ms, 1} gives {500ms, 100ms, 1}.
bfdConfig bfdConfig::withDefaults() const {
    using std::chrono::milliseconds;
    bfdConfig c = *this;
    if (c.Tx <= std::chrono::nanoseconds::zero()) c.Tx = milliseconds(500);
    if (c.Rx <= std::chrono::nanoseconds::zero()) c.Rx = milliseconds(500);
    if (c.DetectMult == 0) c.DetectMult = 3;
    return c;
}

ControlBytes encodeControl(const ControlPacket& p) {
    ControlBytes b{};
    // Diag is masked to its five bits, and Version takes the top three; in byte 1, State takes the
    // top two bits and the flags follow one bit each down to Multipoint.
    b[0] = static_cast<uint8_t>(p.Version << 5 | (p.Diag & 0x1f));
    b[1] = static_cast<uint8_t>(p.State << 6 | p.Poll << 5 | p.Final << 4 |
                                p.ControlPlaneIndependent << 3 | p.AuthPresent << 2 |
                                p.Demand << 1 | p.Multipoint);
    b[2] = p.DetectMult;
    // Length is written as given, not computed from the buffer.
    b[3] = p.Length;
    putU32(&b[4], p.MyDiscriminator);
    putU32(&b[8], p.YourDiscriminator);
    putU32(&b[12], p.DesiredMinTxInterval);
    putU32(&b[16], p.RequiredMinRxInterval);
    putU32(&b[20], p.RequiredMinEchoRxInterval);
    return b;
}

// The echo interval and the poll and other flag bits keep ControlPacket's defaults; cfg is used as
// passed, without withDefaults.
ControlBytes buildControl(const bfdConfig& cfg, uint8_t state, uint8_t diag, uint32_t myDisc,
                          uint32_t yourDisc) {
    ControlPacket p;
    p.Version = 1;
    p.Diag = diag;
    p.State = state;
    p.DetectMult = cfg.DetectMult;
    p.Length = kControlLen;
    p.MyDiscriminator = myDisc;
    p.YourDiscriminator = yourDisc;
    p.DesiredMinTxInterval = micros(cfg.Tx);
    p.RequiredMinRxInterval = micros(cfg.Rx);
    return encodeControl(p);
}

orso::Result<ControlPacket> parseBfdControl(std::span<const uint8_t> b) {
    if (b.size() < kControlLen) return orso::Error("short bfd packet");
    // The length byte must equal the received size taken modulo 256, so a 25-byte datagram that
    // says 24 is refused while 280 bytes that say 24 pass; no other field is checked.
    if (b[3] != static_cast<uint8_t>(b.size())) return orso::Error("length mismatch");
    ControlPacket p;
    p.Version = b[0] >> 5;
    p.Diag = b[0] & 0x1f;
    p.State = b[1] >> 6;
    p.Poll = b[1] & 0x20;
    p.Final = b[1] & 0x10;
    p.ControlPlaneIndependent = b[1] & 0x08;
    p.AuthPresent = b[1] & 0x04;
    p.Demand = b[1] & 0x02;
    p.Multipoint = b[1] & 0x01;
    p.DetectMult = b[2];
    p.Length = b[3];
    p.MyDiscriminator = getU32(&b[4]);
    p.YourDiscriminator = getU32(&b[8]);
    p.DesiredMinTxInterval = getU32(&b[12]);
    p.RequiredMinRxInterval = getU32(&b[16]);
    p.RequiredMinEchoRxInterval = getU32(&b[20]);
    return p;
}

uint32_t randomDisc() {
    for (;;) {
        uint8_t b[4];
        // Falls back to the wall clock's nanoseconds, cut to 32 bits, when getrandom does not fill
        // all four bytes; a zero is drawn again, so the result is never zero.
        uint32_t d =
            getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)
                ? getU32(b)
                : static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch() /
                                        std::chrono::nanoseconds(1));
        if (d != 0) return d;
    }
}

}  // namespace vantra::bfd
