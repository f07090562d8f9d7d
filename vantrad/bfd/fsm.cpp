#include "fsm.h"

namespace vantra::bfd {

bool BfdFsm::receive(const ControlPacket& p, int64_t now) {
    // No authentication is configured and multipoint is reserved, so packets asking for either
    // are not ours to take.
    if (p.Version != 1 || p.DetectMult == 0 || p.Multipoint || p.AuthPresent ||
        p.MyDiscriminator == 0)
        return false;
    uint8_t remote = p.State;
    if (p.YourDiscriminator == 0) {
        // vantrads from before this exchange never echo a discriminator and say Up whenever they
        // hear us: from them Up means what Init means. A peer running this exchange never sends
        // Up without our discriminator.
        if (remote == kStateUp)
            remote = kStateInit;
        else if (remote == kStateInit)
            return false;
    } else if (p.YourDiscriminator != localDisc) {
        return false;
    }
    remoteDisc = p.MyDiscriminator;
    lastRx = now;
    if (remote == kStateAdminDown || (remote == kStateDown && state == kStateUp)) {
        if (state != kStateDown) {
            state = kStateDown;
            diag = kDiagNeighborDown;
        }
        return true;
    }
    if (state == kStateDown && remote == kStateDown) {
        state = kStateInit;
    } else if ((state == kStateDown && remote == kStateInit) ||
               (state == kStateInit && remote != kStateDown)) {
        state = kStateUp;
        diag = kDiagNone;
    }
    return true;
}

void BfdFsm::expire(int64_t now, int64_t detectTime) {
    if (now - lastRx <= detectTime) return;
    remoteDisc = 0;
    if (state == kStateInit || state == kStateUp) {
        state = kStateDown;
        diag = kDiagTimeExpired;
    }
}

ControlBytes BfdFsm::packet(const bfdConfig& cfg) const {
    return buildControl(cfg, state, diag, localDisc, remoteDisc);
}

}  // namespace vantra::bfd
