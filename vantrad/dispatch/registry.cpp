/*
 * Keeps the handler map and the emitter, each behind its own lock. Register fills the map. Wire
 * reads the map under a shared lock to subscribe guarded copies to a transport, and installs that
 * transport's Emit as the emitter. Emit calls a copy of the current emitter.
 */
#include "dispatch/registry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "orso/log.h"

namespace vantra::dispatch {

namespace {

struct Registry {
    std::shared_mutex mu;
    std::map<std::string, Handler> handlers;
};

struct EmitterSlot {
    std::mutex mu;
    // Discards every emit until SetEmitter or Wire replaces it.
    Emitter fn = [](const std::string&, const transport::Payload&) {};
};

// Never destroyed: transports may deliver and handlers emit while statics are torn down.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

EmitterSlot& emitter() {
    static EmitterSlot* e = new EmitterSlot;
    return *e;
}

// An exception from the handler is logged with the event name and swallowed, so it does not escape
// to the transport delivering the event.
Handler guarded(std::string name, Handler handler) {
    return [name = std::move(name), handler = std::move(handler)](const transport::Event& ev) {
        try {
            handler(ev);
        } catch (const std::exception& e) {
            orso::logf("panic in handler for %s: %v", name, e.what());
        } catch (...) {
            orso::logf("panic in handler for %s: %v", name, "unknown exception");
        }
    };
}

}  // namespace

void Register(const std::string& name, Handler handler) {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    // Checked under the exclusive lock, so two concurrent registrations of one name cannot both
    // pass.
    if (r.handlers.contains(name)) {
        std::fprintf(stderr, "duplicate event handler for: %s\n", name.c_str());
        std::abort();
    }
    r.handlers.emplace(name, std::move(handler));
}

void SetEmitter(Emitter fn) {
    EmitterSlot& e = emitter();
    std::lock_guard lock(e.mu);
    e.fn = std::move(fn);
}

void Emit(const std::string& name, const transport::Payload& payload) {
    Emitter fn;
    {
        EmitterSlot& e = emitter();
        std::lock_guard lock(e.mu);
        fn = e.fn;
    }
    // Unlocked: the transport may deliver events, and handlers emit, while this one sends.
    fn(name, payload);
}

void Wire(const std::shared_ptr<transport::Transport>& t) {
    // The lambda holds a shared_ptr, keeping t alive for as long as it is the emitter.
    SetEmitter([t](const std::string& name, const transport::Payload& payload) {
        t->Emit(name, payload);
    });
    Registry& r = registry();
    std::shared_lock lock(r.mu);
    for (const auto& [name, handler] : r.handlers) t->On(name, guarded(name, handler));
}

}  // namespace vantra::dispatch
