#include "exit.h"

#include <unistd.h>

#include <cstdio>

#include "tunnels.h"

namespace fleetd {

void agent_exit(int status) {
    // Tunnels are our children: none may stay open once the agent has gone.
    stop_all_tunnels();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace fleetd
