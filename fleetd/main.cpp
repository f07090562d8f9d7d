// fleetd: the management agent of the router.
#include <cstdio>
#include <cstring>

#include "startup.h"
#include "version.h"

namespace {

// The raw string is written as is with fputs, so its line breaks and indentation reach the
// terminal unchanged. Nothing checks it against the code, so the config keys, paths and exit codes
// it lists must be kept in step by hand.
constexpr const char* kUsage = R"(Usage: fleetd [--help | --version]

The router's management agent. It enrolls the device with the controller over HTTPS, keeps an
MQTT session over TLS with the controller's broker, publishes telemetry and runs the
controller's commands. It runs until stopped (SIGTERM or SIGINT: exit 0) or until its watchdog
sees the MQTT side stuck for 30 seconds (exit 0, for the service manager to start it again);
start-up failures exit 1.

Files:
  /etc/controller.cfg   configuration (libconfig syntax):
                          controller_domain = "https://controller.example:443";  (required)
                          allow_insecure = false;   (true: the broker's host name is not
                                                     checked against its certificate)
                          geolocation_url = "https://ipinfo.io/json";
                                    (the device information's location: a JSON object
                                     whose "loc" is "latitude,longitude")
                          remote_access_known_hosts = "/etc/mqtt/known_hosts";
                                    (host keys of the relay servers that remote access
                                     tunnels log in to; ssh accepts no other)
                          agent_update_key = "/etc/mqtt/agent_update.pub";
                                    (signify/usign public key: an agent update is
                                     installed only when the controller's signature of
                                     its bundle, served at /api/dl/agent.sig, verifies)
  /etc/mqtt/            device key, enrolled certificates and broker address (mode 0700)
  /etc/mqtt/keys/       the remote access tunnels' login keys, one per tunnel (mode 0700)
  the label MAC file    named by the board model; the device's MAC address

Options:
  --help      this text
  --version   the agent's version
)";

}  // namespace

// Exactly one argument is accepted, and the comparisons are exact. So "-h", "--HELP" or "--help=1"
// are not options and fall through to the unknown-argument branch.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("fleetd %s\n", fleetd::agent_version());
        return 0;
    }
    // This catches every argc above 1 that was not matched. With "fleetd --help x" (argc 3),
    // argv[1] "--help" is reported as unknown. Exit 2 keeps usage errors apart from start-up
    // failures, which exit 1.
    if (argc > 1) {
        std::fprintf(stderr, "fleetd: unknown argument %s\n(see fleetd --help)\n", argv[1]);
        return 2;
    }
    // run_agent carries the whole agent's lifetime. If it returns, falling off the end of main
    // returns 0.
    fleetd::run_agent();
}
