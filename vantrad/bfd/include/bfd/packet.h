// BFD control packets in the RFC 5880 layout without an authentication section, and the timers
// they announce.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "orso/result.h"

namespace vantra::bfd {

// Timers of a session.
struct bfdConfig {
    std::chrono::nanoseconds Tx{std::chrono::milliseconds(300)};  // transmit interval
    std::chrono::nanoseconds Rx{std::chrono::milliseconds(300)};  // expected receive interval
    uint8_t DetectMult = 3;                                       // missed intervals before down

    // Zero or negative intervals become 500 ms and a multiplier of 0 becomes 3.
    bfdConfig withDefaults() const;
};

// Session states as the State field carries them (RFC 5880 4.1).
constexpr uint8_t kStateAdminDown = 0;
constexpr uint8_t kStateDown = 1;
constexpr uint8_t kStateInit = 2;
constexpr uint8_t kStateUp = 3;
// The diagnostics a session sends: why it last went down.
constexpr uint8_t kDiagNone = 0;
constexpr uint8_t kDiagTimeExpired = 1;   // nothing arrived for a detection time
constexpr uint8_t kDiagNeighborDown = 3;  // the peer said it was down
constexpr size_t kControlLen = 24;

struct ControlPacket {
    uint8_t Version = 0;
    uint8_t Diag = 0;
    uint8_t State = 0;
    bool Poll = false;
    bool Final = false;
    bool ControlPlaneIndependent = false;
    bool AuthPresent = false;
    bool Demand = false;
    bool Multipoint = false;
    uint8_t DetectMult = 0;
    uint8_t Length = 0;
    uint32_t MyDiscriminator = 0;
    uint32_t YourDiscriminator = 0;
    uint32_t DesiredMinTxInterval = 0;  // microseconds
    uint32_t RequiredMinRxInterval = 0;
    uint32_t RequiredMinEchoRxInterval = 0;

    bool operator==(const ControlPacket&) const = default;
};

using ControlBytes = std::array<uint8_t, kControlLen>;

// The 24 bytes of any packet's fields.
ControlBytes encodeControl(const ControlPacket& p);
// What a session sends: version 1, no flags, the timers in microseconds.
ControlBytes buildControl(const bfdConfig& cfg, uint8_t state, uint8_t diag, uint32_t myDisc,
                          uint32_t yourDisc);
// Fewer than 24 bytes fail with "short bfd packet", a length byte other than the datagram's
// size modulo 256 with "length mismatch"; nothing else is checked.
orso::Result<ControlPacket> parseBfdControl(std::span<const uint8_t> b);
// 4 bytes of the system's random source, the clock's nanoseconds when that fails; never 0,
// which a discriminator cannot be.
uint32_t randomDisc();

}  // namespace vantra::bfd
