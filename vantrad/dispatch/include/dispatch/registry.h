// The process-wide registry of controller event handlers, one per event name, and the
// process-wide emitter through which the daemon sends to its controller.
//
// Handler modules register at start-up, before Wire binds them all to the transport in use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "transport/transport.h"

namespace vantra::dispatch {

using Handler = transport::Handler;
using Emitter = std::function<void(const std::string& name, const transport::Payload& payload)>;

// Adds handler under name. A second handler for one name is a programming error: the process
// stops with "duplicate event handler for: <name>".
void Register(const std::string& name, Handler handler);

// Replaces the process-wide emitter. Until then emits are discarded silently.
void SetEmitter(Emitter fn);

// Sends through the current emitter.
void Emit(const std::string& name, const transport::Payload& payload);

// Subscribes every registered handler to t, each call guarded: a handler that throws is logged
// ("panic in handler for <name>: <what>") and the event counts as handled. Makes t.Emit the
// emitter. Handlers registered later are never bound.
void Wire(const std::shared_ptr<transport::Transport>& t);

}  // namespace vantra::dispatch
