// Text for a person: the status document in the manner of `wg show`, with ages instead of times.
#pragma once

#include <string>

#include "rpc/protocol.h"

namespace vantra::ctl {

// The status document (status.h) as text; colour adds terminal escapes.
std::string renderStatus(const rpc::Json& doc, bool colour);

// 45s, 3m 12s, 2h 5m, 3d 4h.
std::string formatAge(long long seconds);
// 812 B, 4.31 KiB, 1.50 MiB, 2.00 GiB.
std::string formatBytes(unsigned long long bytes);

}  // namespace vantra::ctl
