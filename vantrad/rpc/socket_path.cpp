// Apart from protocol.cpp: vantractl links this without the request decoding it does not use.
#include <cstdlib>

#include "rpc/protocol.h"

namespace vantra::rpc {

std::string socketPath() {
    const char* env = std::getenv("VANTRA_SOCK");
    if (env != nullptr && *env != '\0') return env;
    return std::string(DefaultSocketPath);
}

}  // namespace vantra::rpc
