#include "exit.h"

#include <unistd.h>

#include <cstdio>

namespace fleetd {

void agent_exit(int status) {
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace fleetd
