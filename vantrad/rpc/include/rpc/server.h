// The local RPC server: "vantra.rpc.v1" (see protocol.h) on a unix stream socket, for processes
// of root or of the daemon's own user, served by one event loop (see loop.h). Methods:
//   "runtime.get"      {"config": the runtime settings, "gen": their generation}
//   "runtime.updated"  calls OnRuntimeUpdated (the settings in UCI changed), {"ok": true}
//   "state.get"        {"desired": {...}, "running": {...}}, each {"gen", "networks", "updated_at"}
//   "health.get"       {"bfd": what BFDStatus answers, "observed": the observed section}
//
//     auto [server, err] = StartWithContext(ctx, tasks, h.Runtime, h.Desired, h.Running,
//                                           h.Observed, bump, bfdStatus);
//     ... cancelling ctx closes the listener and removes the socket file ...
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "orso/result.h"
#include "orso/log.h"
#include "rpc/loop.h"
#include "rpc/protocol.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "store/records.h"
#include "store/store.h"

namespace vantra::rpc {

// True when the process at the other end of the connection runs as root or as this process's
// effective user; false also when its credentials cannot be read.
bool allowPeer(int fd);

class Server : public std::enable_shared_from_this<Server> {
  public:
    std::string Path;
    store::Handle<store::RuntimeConfig> Runtime;
    store::Handle<store::DesiredState> Desired;  // state.get needs both of these
    store::Handle<store::RunningState> Running;
    store::Handle<store::ObservedState> Observed;  // health.get needs it
    orso::Logger Logger{STDOUT_FILENO, "[rpc] "};
    // Must not block; runtime.updated is refused while it is not set.
    std::function<void()> OnRuntimeUpdated;
    // The BFD sessions as health.get shows them:
    // {interface: {peer key: {"remote", "since", "state"}}}.
    // An empty object while it is not set.
    std::function<Json()> BFDStatus;

    // Listens on Path (mode 0600, its directory created, a stale file replaced) and starts, in
    // tasks, the event loop that serves every connection, its worker for the methods that may
    // take long, and a task that calls Close once ctx ends. The server must be owned by a
    // shared_ptr.
    orso::Error Start(const runtime::Context& ctx, runtime::TaskGroup& tasks);
    // Removes the socket file and ends the event loop, which closes the listener and every
    // connection, and its worker. Always succeeds; later calls do nothing.
    orso::Error Close();

  private:
    router methods() const;
    static EventLoop::workerMethods workerMethods();

    std::mutex mu_;
    std::shared_ptr<EventLoop> loop_;
    bool closed_ = false;
};

// A server on socketPath() with the daemon's handles, started with Start.
orso::Result<std::shared_ptr<Server>> StartWithContext(
    const runtime::Context& ctx, runtime::TaskGroup& tasks,
    store::Handle<store::RuntimeConfig> runtime, store::Handle<store::DesiredState> desired,
    store::Handle<store::RunningState> running, store::Handle<store::ObservedState> observed,
    std::function<void()> onRuntimeUpdated, std::function<Json()> bfdStatus);

}  // namespace vantra::rpc
