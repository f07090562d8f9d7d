// WireGuard links, created by the kernel or, where it has no WireGuard, by a userspace
// implementation that this process starts and supervises.
#pragma once

#include <functional>
#include <string>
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

// Hands fn every userspace implementation that this process runs for a link: those running now
// at once, later ones as they start. Each comes as the link's name and a pidfd (close-on-exec) of
// the process, which becomes readable when the process ends and which fn's receiver closes. fn
// runs in the calling or the starting thread, under the lock that starts and ends the processes;
// it must not start or end one. One receiver at a time: a new fn replaces the last, an empty fn
// ends the handing, and fn is not called once the call that replaced it has returned. A kernel
// without pidfds (before Linux 5.3) hands nothing.
void WatchUserspace(std::function<void(const std::string& name, int pidfd)> fn);

}  // namespace vantra::net
