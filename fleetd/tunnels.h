// The agent's running remote access tunnels: ssh processes by request id, at most 100.
// Commands run on concurrent workers; one lock guards the table, never held while waiting.
#pragma once

#include <string>
#include <vector>

namespace fleetd {

// Starts argv (an ssh command line) as the tunnel of request_id. Nothing starts when the table is
// full (logged at FATAL) or the agent is stopping: a process the table does not hold could be
// neither closed nor reaped, and would outlive the agent.
void start_tunnel(const std::string& request_id, const std::vector<std::string>& argv);

// Kills the first tunnel of request_id and waits for its end, then drops it from the table;
// logs when there is none.
void close_tunnel(const std::string& request_id);

// At the agent's exit: kills every tunnel and waits for them; no tunnel starts afterwards.
void stop_all_tunnels();

}  // namespace fleetd
