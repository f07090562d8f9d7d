/*
 * Implements the context tree as shared ContextState nodes. derive builds a child state that takes
 * the earlier of its own and its parent's deadline, and registers it weakly in a non-background
 * parent's children, unless the parent has already ended. cancel records the reason under the
 * state's lock, collects the live children, wakes waiting Selects and takes the OnCancel
 * functions. It then releases the lock, cancels the children, unregisters from the parent and runs
 * the functions. No timer ends a context at its deadline: errLocked reports the passed deadline
 * when asked, and ContextCase gives the deadline to Select as its wake time.
 */
#include "runtime/context.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace vantra::runtime {

namespace detail {

struct ContextState {
    std::mutex mu;
    orso::Error err;                            // set once, when cancelled
    std::optional<Clock::time_point> deadline;  // fixed at creation
    // Set when the parent can end; the child is then registered in the parent's children.
    std::shared_ptr<ContextState> parent;
    // Weak, so that a context nobody holds any more is released without being cancelled.
    std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children;
    WaiterList waiters;
    std::vector<std::function<void()>> onCancel;  // OnCancel's, until cancelled

    // Runs when the last holder drops the state, so a child that was never cancelled leaves its
    // parent's map here; the `parent` pointer keeps the parent's mutex alive.
    ~ContextState() {
        if (parent) {
            std::lock_guard<std::mutex> lock(parent->mu);
            parent->children.erase(this);
        }
    }

    // A passed deadline counts as ended even before anything noticed it.
    orso::Error errLocked() const {
        if (err) return err;
        if (deadline && Clock::now() >= *deadline) return DeadlineExceeded();
        return {};
    }
};

}  // namespace detail

namespace {

using detail::ContextState;

// The background context is never registered with and never ends, so one state serves all.
const std::shared_ptr<ContextState>& backgroundState() {
    // The pointer is never deleted, so the shared state outlives static destruction for contexts
    // still in use at exit.
    static auto* state = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
    return *state;
}

void cancel(const std::shared_ptr<ContextState>& s, const orso::Error& why) {
    std::vector<std::shared_ptr<ContextState>> children;
    std::vector<std::function<void()>> onCancel;
    orso::Error err;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        // A second cancel returns here, so the first reason stays.
        if (s->err) return;
        // A passed deadline wins over `why`: cancelling after the deadline records
        // DeadlineExceeded, not Canceled.
        s->err = s->errLocked();
        if (!s->err) s->err = why;
        err = s->err;
        // Children already released fail lock() and are skipped.
        for (auto& [ptr, weak] : s->children) {
            if (auto child = weak.lock()) children.push_back(std::move(child));
        }
        s->children.clear();
        s->waiters.notifyAll();
        onCancel.swap(s->onCancel);
    }
    // Done after unlocking: each child's cancel locks its parent's mutex, which is s->mu.
    for (auto& child : children) cancel(child, err);
    // Removes s from the parent's map so the entry does not outlive the cancellation.
    if (s->parent) {
        std::lock_guard<std::mutex> lock(s->parent->mu);
        s->parent->children.erase(s.get());
    }
    // Without the lock: a function may look at this context or cancel others.
    for (auto& fn : onCancel) fn();
}

}  // namespace

const orso::Error& Canceled() {
    // Never deleted; every call returns the same object.
    static const auto* err = new orso::Error("context canceled");
    return *err;
}

const orso::Error& DeadlineExceeded() {
    static const auto* err = new orso::Error("context deadline exceeded");
    return *err;
}

Context::Context() : s_(backgroundState()) {}

orso::Error Context::Err() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->errLocked();
}

std::optional<Clock::time_point> Context::Deadline() const {
    // Read without the lock: derive sets the deadline before the state is shared.
    return s_->deadline;
}

void Context::Wait() const {
    Select(*this);
}

std::pair<Context, CancelFunc> Context::derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
    auto s = std::make_shared<ContextState>();
    const auto& p = parent.s_;
    // Example: a parent due in 80 ms and a request for 1 h give 80 ms; a parent due in 1 h and a
    // request for 30 ms give 30 ms.
    s->deadline = p->deadline;
    if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
    // Background never ends, so its children are neither linked to it nor registered with it.
    if (p != backgroundState()) {
        s->parent = p;
        orso::Error parent_err;
        {
            std::lock_guard<std::mutex> lock(p->mu);
            // Checking and registering under one lock means a concurrent cancel either finds the
            // child in the map or the child sees the error.
            parent_err = p->errLocked();
            if (!parent_err) p->children.emplace(s.get(), s);
        }
        // Called after unlocking, because cancel locks s->parent->mu, which is p->mu.
        if (parent_err) cancel(s, parent_err);
    }
    // A weak capture, so the function does not keep the context alive; calling it after release
    // does nothing.
    CancelFunc fn = [weak = std::weak_ptr<ContextState>(s)] {
        if (auto state = weak.lock()) cancel(state, Canceled());
    };
    return {Context(std::move(s)), std::move(fn)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    return Context::derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
    return Context::derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
}

void OnCancel(const Context& ctx, std::function<void()> fn) {
    // Background never ends, so fn is dropped.
    if (ctx.s_ == backgroundState()) return;
    {
        std::lock_guard<std::mutex> lock(ctx.s_->mu);
        // cancel swaps the list out under this same lock, so fn is either queued before that or
        // sees the context ended and runs below, unlocked.
        if (!ctx.s_->errLocked()) {
            ctx.s_->onCancel.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

namespace detail {

ContextCase::ContextCase(ContextState* s) : Case(s->mu, s->waiters), s_(s) {}

bool ContextCase::tryTake() {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Nothing is cleared, so an ended context stays ready for every Select.
    return static_cast<bool>(s_->errLocked());
}

std::optional<Clock::time_point> ContextCase::wakeAt() const {
    // Lets Select wake at the deadline, since nothing notifies waiters when it passes.
    return s_->deadline;
}

}  // namespace detail

detail::ContextCase selectCase(const Context& ctx) {
    // Holds a raw pointer, so ctx must outlive the case, as it does when passed to Select.
    return detail::ContextCase(ctx.s_.get());
}

}  // namespace vantra::runtime
