// Waiting for the first of several sources, like Go's select:
//
//     switch (Select(ctx, kick, ticker)) {
//         case 0: return;  // ctx ended
//         case 1: break;   // a kick arrived (and was taken out of the channel)
//         case 2: break;   // the ticker ticked
//     }
//
// Sources: a Context (ready once it has ended; stays ready), a Chan (receives one value and drops
// it), RecvInto(chan, out) (receives one value into out), a Ticker (takes one tick) and a Timer
// (takes its one firing). Select blocks until one is ready, takes it, and returns its position;
// when several are ready it takes the first in argument order, so put the Context first where
// ending should win. Nothing is taken from the other sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace vantra::runtime {

// All waits and deadlines run on the monotonic clock, so a wall-clock step never shortens or
// stretches them.
using Clock = std::chrono::steady_clock;

namespace detail {

// One blocked Select: sources wake it when they may have become ready.
class Waiter {
  public:
    void notify();
    // Returns once notified since the last return, or when `until` has passed.
    void wait(std::optional<Clock::time_point> until);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool notified_ = false;
};

// The waiters of one source; guarded by that source's own mutex.
class WaiterList {
  public:
    void add(Waiter* w) { list_.push_back(w); }
    void remove(Waiter* w);
    void notifyAll() const;

  private:
    std::vector<Waiter*> list_;
};

// One source as Select sees it. The source wakes waiters through one waiter list guarded by
// the source's own mutex.
class Case {
  public:
    // Takes the source's readiness if it is ready now (receives the value, the tick, ...).
    virtual bool tryTake() = 0;
    // When time alone makes the source ready (a tick, a deadline), or none.
    virtual std::optional<Clock::time_point> wakeAt() const = 0;
    void attach(Waiter& w);
    void detach(Waiter& w);

  protected:
    Case(std::mutex& mu, WaiterList& list) : mu_(&mu), list_(&list) {}
    ~Case() = default;

  private:
    std::mutex* mu_;
    WaiterList* list_;
};

// Blocks until one of the cases can be taken; returns its index.
size_t selectCases(std::span<Case* const> cases);

}  // namespace detail

// Blocks until one of the sources is ready, takes it, and returns its position (from 0).
template <class... Sources>
size_t Select(Sources&&... sources) {
    static_assert(sizeof...(Sources) > 0, "Select needs at least one source");
    auto cases = std::make_tuple(selectCase(sources)...);
    return std::apply(
        [](auto&... c) {
            detail::Case* list[] = {&c...};
            return detail::selectCases(list);
        },
        cases);
}

}  // namespace vantra::runtime
