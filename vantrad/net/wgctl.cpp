#include "net/wgctl.h"

#include "net/wgctl_genl.h"
#include "net/wgctl_uapi.h"

namespace vantra::net {

orso::Error OpenWGClient(std::unique_ptr<WGClient>& out) {
    orso::Error err = OpenGenlClient(out);
    if (!err) return {};
    // The family is absent on kernels without WireGuard: userspace implementations serve then.
    if (!err.is_errno(ENOENT)) return err;
    out = NewUapiClient();
    return {};
}

}  // namespace vantra::net
