#include "transport/mux.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "orso/log.h"

namespace vantra::transport {

namespace {

bool isControlEvent(std::string_view name) {
    return std::find(controlEvents.begin(), controlEvents.end(), name) != controlEvents.end();
}

}  // namespace

Mux::Mux(MuxPolicy policy, std::vector<std::shared_ptr<Transport>> transports) : policy_(policy) {
    entries_.reserve(transports.size());
    for (auto& t : transports) entries_.push_back(Entry{std::move(t), false});
}

std::shared_ptr<Mux> NewMux(MuxPolicy policy, std::vector<std::shared_ptr<Transport>> transports) {
    std::shared_ptr<Mux> m(new Mux(policy, std::move(transports)));
    // Made before any other subscription, so the Mux has moved the active transport before later
    // subscribers of the same health event run. The transports may outlive the Mux, hence weak.
    std::weak_ptr<Mux> weak = m;
    for (size_t i = 0; i < m->entries_.size(); ++i) {
        for (bool up : {true, false}) {
            m->entries_[i].T->On(up ? "transport:up" : "transport:down",
                                 [weak, i, up](const Event&) {
                                     if (auto self = weak.lock()) self->setUp(i, up);
                                 });
        }
    }
    return m;
}

void Mux::setUp(size_t i, bool up) {
    std::shared_ptr<Transport> target;
    std::deque<QueuedEmit> flush;
    {
        std::unique_lock lock(mu_);
        entries_[i].Up = up;
        const int idx = static_cast<int>(i);
        if (activeIdx_ == -1) {
            activeIdx_ = firstUp();
        } else if (!up && idx == activeIdx_) {
            activeIdx_ = firstUp();
        } else if (up && policy_.PreferPrimary) {
            int f = firstUp();
            if (f != -1 && f < activeIdx_) activeIdx_ = f;
        }
        if (activeIdx_ != -1 && !queue_.empty()) {
            target = entries_[activeIdx_].T;
            flush.swap(queue_);
        }
    }
    // Outside the lock: a transport may report health or a handler emit from inside Emit.
    for (const auto& q : flush) target->Emit(q.name, q.payload);
}

int Mux::firstUp() const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].Up) return static_cast<int>(i);
    }
    return -1;
}

std::shared_ptr<Transport> Mux::active() const {
    std::shared_lock lock(mu_);
    return activeIdx_ == -1 ? nullptr : entries_[activeIdx_].T;
}

bool Mux::isActiveKind(const transport::Kind& kind) const {
    std::shared_lock lock(mu_);
    return activeIdx_ != -1 && entries_[activeIdx_].T->Kind() == kind;
}

std::shared_ptr<Transport> Mux::enqueue(const std::string& name, const Payload& payload) {
    std::unique_lock lock(mu_);
    // A transport that came up between the caller's look and this lock has already flushed the
    // queue; an item queued now would wait for the next health report, or be lost at Stop.
    if (activeIdx_ != -1) return entries_[activeIdx_].T;
    if (queue_.size() >= static_cast<size_t>(policy_.QueueCap)) queue_.pop_front();
    queue_.push_back(QueuedEmit{name, payload});
    return nullptr;
}

void Mux::Emit(const std::string& name, const Payload& payload) {
    std::shared_ptr<Transport> t = active();
    if (!t) {
        if (!policy_.QueueWhenDown || policy_.QueueCap <= 0) {
            orso::logf("[transport.mux] drop emit (no active): %s", name);
            return;
        }
        t = enqueue(name, payload);
        if (!t) return;
    }
    t->Emit(name, payload);
}

void Mux::On(const std::string& name, Handler handler) {
    const bool control = isControlEvent(name);
    std::weak_ptr<Mux> weak = weak_from_this();
    for (const auto& e : entries_) {
        e.T->On(name, [weak, control, handler](const Event& ev) {
            if (control) {
                handler(ev);
                return;
            }
            // Kinds, not instances: a standby of the active kind is passed on too.
            auto self = weak.lock();
            if (self && self->isActiveKind(ev.Src)) handler(ev);
        });
    }
}

void Mux::Start() {
    for (const auto& e : entries_) e.T->Start();
}

void Mux::Stop() {
    for (const auto& e : entries_) e.T->Stop();
    std::unique_lock lock(mu_);
    activeIdx_ = -1;
    queue_.clear();
}

}  // namespace vantra::transport
