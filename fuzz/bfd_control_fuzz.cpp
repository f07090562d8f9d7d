// BFD control packets as they arrive inside the tunnels. A datagram that parses must encode
// back to its first 24 bytes, and what a session builds from any state, diagnostic,
// discriminators and timers must parse to exactly those values.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>

#include "bfd/packet.h"

using namespace vantra::bfd;

namespace {

uint32_t be32(const std::uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void checkBuilt(const std::uint8_t* data) {
    uint32_t myDisc = be32(data);
    uint32_t yourDisc = be32(data + 4);
    bfdConfig cfg;
    // Whole microseconds, as the packet carries them.
    cfg.Tx = std::chrono::microseconds(be32(data + 8) >> 1);
    cfg.Rx = std::chrono::microseconds(be32(data + 12) >> 1);
    cfg.DetectMult = data[16];
    uint8_t state = data[17] >> 6;
    uint8_t diag = data[17] & 0x1f;
    const auto parsed = parseBfdControl(buildControl(cfg, state, diag, myDisc, yourDisc));
    if (!parsed) __builtin_trap();
    const ControlPacket& p = *parsed;
    ControlPacket want;
    want.Version = 1;
    want.Diag = diag;
    want.State = state;
    want.DetectMult = cfg.DetectMult;
    want.Length = kControlLen;
    want.MyDiscriminator = myDisc;
    want.YourDiscriminator = yourDisc;
    want.DesiredMinTxInterval = be32(data + 8) >> 1;
    want.RequiredMinRxInterval = be32(data + 12) >> 1;
    if (!(p == want)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto p = parseBfdControl(std::span(data, size))) {
        ControlBytes again = encodeControl(*p);
        if (!std::equal(again.begin(), again.end(), data)) __builtin_trap();
    }
    if (size >= 18) checkBuilt(data);
    return 0;
}
