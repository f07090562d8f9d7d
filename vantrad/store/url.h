// The lenient URL check of the runtime settings: a URI reference as Go's net/url reads it, with
// or without scheme (a bare host name passes).
#pragma once

#include <string_view>

namespace vantra::store {

// False for: an ASCII control character anywhere; a colon as the first character; without a
// scheme, a colon in the first path segment; a "%" not followed by two hexadecimal digits in the
// user information, host, path or fragment (and, in the host, an escape of an ASCII byte other
// than %25); a "[" host without "]"; a port that is not all digits; a byte a host name or user
// information cannot hold.
bool isParseableURL(std::string_view s);

}  // namespace vantra::store
