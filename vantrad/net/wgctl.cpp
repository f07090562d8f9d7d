#include "net/wgctl.h"

#include "wgctl_genl.h"
#include "net/wgctl_uapi.h"

namespace vantra::net {

orso::Result<std::unique_ptr<WGClient>> OpenWGClient() {
    auto genl = OpenGenlClient();
    if (genl) return genl;
    // The family is absent on kernels without WireGuard: userspace implementations serve then.
    if (!genl.error().is_errno(ENOENT)) return genl;
    return std::unique_ptr<WGClient>(std::make_unique<UapiClient>());
}

}  // namespace vantra::net
