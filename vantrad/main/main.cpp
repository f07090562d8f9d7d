// vantrad, the overlay daemon: keeps the router's WireGuard overlay in line with what the
// controller wants. Runs until SIGTERM or SIGINT; its settings come from UCI ("vantrad"). Called
// as vantractl it is the operator's command line instead (ctl/).
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "ctl/cli.h"
#include "dispatch/manager_events.h"
#include "banner.h"
#include "startup.h"
#include "transport_logs.h"
#include "orso/log.h"
#include "runtime/chan.h"
#include "runtime/signals.h"
#include "runtime/task.h"
#include "transport/socketio/provider.h"

namespace {

using namespace std::chrono_literals;

// How long shutdown waits for the tasks to end before it cleans up anyway.
constexpr auto shutdownWait = 5s;

constexpr const char* usage =
    "Usage: vantrad [--help | --version]\n"
    "\n"
    "The Vantra overlay daemon. It takes no options: the controller settings come from the UCI\n"
    "configuration \"vantrad\" (section \"globals\"), read through the ubus JSON bridge. The\n"
    "environment variable VANTRA_SOCK overrides the path of the local RPC socket\n"
    "(default /var/run/vantra.sock). The controller's last network is kept in\n"
    "/var/run/vantrad/desired.json, so that a daemon started again after a crash takes the\n"
    "overlay over. SIGTERM or SIGINT stops the daemon: it removes the overlay and that file.\n";

// Waits for the started tasks, with a bound, and names those that did not end.
void joinTasks(vantra::runtime::TaskGroup& tasks) {
    for (const auto& name : tasks.Wait(shutdownWait)) {
        orso::logf("shutdown: task %s still running", name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view called = argv[0];
    if (called.substr(called.rfind('/') + 1) == "vantractl") {
        return vantra::ctl::run(std::span<const char* const>(argv + 1, argc - 1));
    }
#ifdef __GLIBC__
    // glibc gives each allocating thread its own heap and keeps their freed pages: with one BFD
    // loop and route worker per interface that was several MB resident. One heap, as musl on
    // the router has anyway; the threads allocate rarely.
    mallopt(M_ARENA_MAX, 1);
#endif
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vantrad %.*s\n", static_cast<int>(vantra::main::Version.size()),
                        vantra::main::Version.data());
            return 0;
        }
    }

    // Explicit: self-registering objects in static libraries are dropped by the linker.
    vantra::transport::socketio::Register();
    vantra::dispatch::RegisterManagerEvents();
    vantra::main::registerTransportLogs();

    vantra::main::PrintBanner(vantra::main::Version);
    orso::logf("Starting daemon version=%s pid=%d", vantra::main::Version, ::getpid());

    vantra::runtime::TaskGroup tasks;
    auto started = vantra::main::StartRuntime(tasks);
    if (!started) {
        orso::logf("startup failed: err=%v", started.error());
        // The root context is cancelled: let what was started end (the RPC socket is removed).
        joinTasks(tasks);
        return 1;
    }

    vantra::runtime::Chan<int> signals(1);
    if (auto sigErr = vantra::runtime::NotifySignals(signals, {SIGTERM, SIGINT})) {
        orso::logf("startup failed: err=%v", sigErr);
        started->stop();
        joinTasks(tasks);
        return 1;
    }
    signals.Recv(vantra::runtime::Background());

    orso::logf("shutting down Vantra daemon");
    // A deliberate stop: the next start must not bring the overlay back.
    if (auto closeErr = started->keeper->Close()) orso::logf("shutdown: %v", closeErr);
    started->stop();
    // After the reconcile loop and the health verifier have ended, so that nothing is applied
    // again once the kernel is cleaned up.
    joinTasks(tasks);
    started->removeOverlay();
    orso::logf("daemon exit");
    return 0;
}
