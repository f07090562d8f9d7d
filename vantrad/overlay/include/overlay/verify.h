// Read-only check that an overlay interface's WireGuard device still matches what is wanted.
#pragma once

#include "specs/network_spec.h"

namespace vantra::overlay {

// True when the link is up and its device carries every wanted peer (and the wanted
// listen port, when one is given). Extra device peers, keys, endpoints and allowed IPs are not
// compared; any failure reads as false.
bool VerifyWG(const specs::InterfaceSpec& spec);

}  // namespace vantra::overlay
