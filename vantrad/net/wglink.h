// WireGuard links, created by the kernel or, where it has no WireGuard, by a userspace
// implementation that this process starts and supervises.
#pragma once

#include <string_view>

#include "net/link.h"
#include "orso/error.h"

namespace vantra::net {

// Creates the WireGuard link exclusively (an existing one fails with EEXIST). When the kernel
// refuses the kind (EOPNOTSUPP) and the environment variable VANTRA_WG_USERSPACE names a
// userspace implementation (wireguard-go), that program is started in the foreground for the
// name as a child of this process, and the call returns once its control socket answers
// (within 5 seconds). A control socket that already answers for the name counts as an existing
// link. Without the variable the kernel's error is returned.
orso::Error AddWireGuardLink(std::string_view name);

// Deletes the link; a userspace implementation started for it is ended and reaped.
orso::Error DeleteLink(const Link& link);

}  // namespace vantra::net
