// Standard base64 (RFC 4648, with '=' padding), as WireGuard keys and certificates are written.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orso/error.h"

namespace orso {

std::string base64_encode(std::span<const unsigned char> data);

// Decodes strictly: padding is required and nothing may follow it. A bad text fails with
// "illegal base64 data at input byte N" (N counted from 0) and leaves out empty.
Error base64_decode(std::string_view text, std::vector<unsigned char>& out);

}  // namespace orso
