// The state of one session's exchange as RFC 5880 (6.8.6) keeps it: Down -> Init -> Up, each
// packet carrying the sender's state and echoing the discriminator it last heard from us. A
// session is Up only once the peer says it hears us (Init or Up), and leaves Up when the peer
// says Down or nothing acceptable arrives for a detection time; so a peer whose packets still
// arrive but which no longer hears us does not count as up.
#pragma once

#include <cstdint>

#include "bfd/packet.h"

namespace vantra::bfd {

struct BfdFsm {
    uint8_t state = kStateDown;  // bfd.SessionState; AdminDown is never entered here
    uint8_t diag = kDiagNone;    // bfd.LocalDiag: why the session last went down
    uint32_t localDisc = 0;      // bfd.LocalDiscr, never 0
    uint32_t remoteDisc = 0;     // bfd.RemoteDiscr: the peer's, once one of its packets counted
    int64_t lastRx = 0;          // monoNow() of the last packet that counted

    // Applies a received packet (RFC 5880 6.8.6); false when the packet is discarded, which
    // changes nothing.
    [[nodiscard]] bool receive(const ControlPacket& p, int64_t now);
    // A detection time without a packet that counted forgets the peer's discriminator and takes
    // Init or Up down (RFC 5880 6.8.1, 6.8.4).
    void expire(int64_t now, int64_t detectTime);
    // The next packet to send.
    ControlBytes packet(const bfdConfig& cfg) const;
};

}  // namespace vantra::bfd
