// Time-driven waits: Sleep, periodic Tickers, one-shot Timers and AfterFunc. All run on the
// monotonic Clock.
//
//     if (!Sleep(ctx, 150ms)) return;        // false: ctx ended during the wait
//
//     Ticker ticker(10s);                    // ticks 10 s, 20 s, ... from now
//     ticker.Reset(120s);                    // next tick 120 s from now, then every 120 s
//     Select(ctx, kick, ticker);
//
//     Timer notice = AfterFunc(1500ms, [] { ... });   // runs on the timer thread
//     notice.Stop();                                   // true: it will never run
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/context.h"
#include "runtime/select.h"

namespace vantra::runtime {

// Waits for d; true when the whole time passed, false as soon as ctx ends (checked first).
bool Sleep(const Context& ctx, Clock::duration d);

namespace detail {

struct TickerState {
    std::mutex mu;
    Clock::duration period;
    Clock::time_point next;
    bool stopped = false;
    WaiterList waiters;
};

struct TimerState {
    std::mutex mu;
    Clock::time_point when;
    bool fired = false;
    bool stopped = false;
    WaiterList waiters;
    std::function<void()> fn;  // AfterFunc's, until it runs or the timer is stopped
};

class TickerCase final : public Case {
  public:
    explicit TickerCase(TickerState* s) : Case(s->mu, s->waiters), s_(s) {}
    bool tryTake() override;
    std::optional<Clock::time_point> wakeAt() const override;

  private:
    TickerState* s_;
};

class TimerCase final : public Case {
  public:
    explicit TimerCase(TimerState* s) : Case(s->mu, s->waiters), s_(s) {}
    bool tryTake() override;
    std::optional<Clock::time_point> wakeAt() const override;

  private:
    TimerState* s_;
};

}  // namespace detail

// Ticks every period. Ticks that nobody takes are not stored up: a reader that comes late takes
// one tick, and the next one follows on the original schedule. Copies are the same ticker.
class Ticker {
  public:
    // The first tick comes one period from now. Periods below 1 ns count as 1 ns.
    explicit Ticker(Clock::duration period);
    // Changes the period; the next tick comes one new period from now. Restarts a stopped ticker.
    void Reset(Clock::duration period);
    // No more ticks.
    void Stop();

  private:
    friend detail::TickerCase selectCase(const Ticker& t);
    std::shared_ptr<detail::TickerState> s_;
};

// Fires once, d from its creation, when a Select (or the timer thread, for AfterFunc) takes it.
// Copies are the same timer.
class Timer {
  public:
    explicit Timer(Clock::duration d);
    // Prevents the firing; true when it had not fired yet, false when it had already fired or been
    // stopped.
    bool Stop();

  private:
    friend detail::TimerCase selectCase(const Timer& t);
    friend Timer AfterFunc(Clock::duration d, std::function<void()> fn);
    std::shared_ptr<detail::TimerState> s_;
};

// Runs fn d from now on the timer thread, unless the returned timer is stopped first. Timers
// run one after another, those due at the same time in the order they were made, so fn must not
// block for long: a long job is started as a task of its own. Stopping releases fn at once. The
// timer thread exists while any timer is pending; when it cannot be started, fn never runs and
// Stop() returns false.
Timer AfterFunc(Clock::duration d, std::function<void()> fn);

// As Select sources: one tick of the ticker; the timer's firing.
detail::TickerCase selectCase(const Ticker& t);
detail::TimerCase selectCase(const Timer& t);

}  // namespace vantra::runtime
