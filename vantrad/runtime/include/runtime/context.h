// Cancellation as in Go's context package: a tree of contexts where ending a context ends all
// contexts derived from it.
//
//     auto [ctx, cancel] = WithCancel(Background());
//     auto [call, release] = WithTimeout(ctx, std::chrono::seconds(5));
//     ... pass `call` down; Sleep(call, d), Select(call, ...) and call.Err() observe it ...
//     release();   // ends `call` early; cancel() would end both
//
// A context ends when its cancel function is called, when its deadline passes, or when its parent
// ends; Err() then says why, with the sentinel errors Canceled() ("context canceled") and
// DeadlineExceeded() ("context deadline exceeded"), testable with Error::is. Contexts are cheap
// to copy (copies are the same context) and safe to use from any thread. Deadlines run on the
// monotonic Clock.
//
// Cancel functions may be called any number of times, from any thread. Call them once the work is
// done, as in Go; still, a context that nobody holds any more is released even if it was never
// cancelled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "orso/error.h"
#include "runtime/select.h"

namespace vantra::runtime {

namespace detail {
struct ContextState;
class ContextCase;
}  // namespace detail

// "context canceled": Err() of a context ended by a cancel function.
const orso::Error& Canceled();
// "context deadline exceeded": Err() of a context whose deadline passed.
const orso::Error& DeadlineExceeded();

class Context {
  public:
    // The background context.
    Context();

    // True once the context has ended.
    bool Done() const { return static_cast<bool>(Err()); }
    // Why the context ended (Canceled() or DeadlineExceeded()), or no error while it runs.
    orso::Error Err() const;
    // The time at which the context ends by itself, if any (the earliest along its ancestors).
    std::optional<Clock::time_point> Deadline() const;
    // Blocks until the context has ended.
    void Wait() const;

  private:
    explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
    friend void OnCancel(const Context& ctx, std::function<void()> fn);
    // A child that ends at its parent's end, its cancel function, or the deadline if given.
    static std::pair<Context, std::function<void()>> derive(
        const Context& parent, std::optional<Clock::time_point> deadline);
    friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
    friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                  Clock::time_point deadline);
    friend detail::ContextCase selectCase(const Context& ctx);

    std::shared_ptr<detail::ContextState> s_;
};

// The root of every tree: never ends, has no deadline. Also what a default Context is.
inline Context Background() {
    return Context();
}

// Ends the context it came with (and everything derived from it).
using CancelFunc = std::function<void()>;

// A child of parent that also ends when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child of parent that also ends at the deadline (or at the parent's, if that comes first).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
// WithDeadline at now plus timeout.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Runs fn once ctx is cancelled (by its cancel function or an ancestor's), on the cancelling
// thread after the cancellation, or at once when ctx has already ended; never for Background().
// For what ends with a context but needs no thread of its own to notice it: closing a socket,
// stopping a client. fn must not block for long. A deadline alone does not run it.
void OnCancel(const Context& ctx, std::function<void()> fn);

namespace detail {

class ContextCase final : public Case {
  public:
    explicit ContextCase(ContextState* s);
    bool tryTake() override;
    std::optional<Clock::time_point> wakeAt() const override;

  private:
    ContextState* s_;
};

}  // namespace detail

// As a Select source: ready once the context has ended.
detail::ContextCase selectCase(const Context& ctx);

}  // namespace vantra::runtime
