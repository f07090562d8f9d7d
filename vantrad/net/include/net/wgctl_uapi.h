// The userspace backend of WGClient: the text protocol on a userspace implementation's control
// socket, one connection per request. The coding is exposed for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/wgctl.h"

namespace vantra::net {

class UapiClient : public WGClient {
  public:
    orso::Result<WGDevice> GetDevice(std::string_view name) override;
    orso::Error ConfigureDevice(std::string_view name, const WGConfig& config) override;
};

// /var/run/wireguard/NAME.sock; the name must have passed ValidLinkName.
std::string UapiSocketPath(std::string_view name);

// "set=1\n", the configuration as key=value lines, and the closing empty line.
std::string FormatSetRequest(const WGConfig& config);
// The answer to "get=1" up to and including its "errno=N" line. A non-zero errno is returned as
// that system error; a malformed line fails with "uapi: bad line %q".
orso::Result<WGDevice> ParseGetResponse(std::string_view text);

}  // namespace vantra::net
