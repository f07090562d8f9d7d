// The version of the vantrad package, shown by the daemon and by vantractl.
#pragma once

#include <string_view>

namespace vantra::main {

inline constexpr std::string_view Version = "1.0.1";

}  // namespace vantra::main
