#include "runtime/timer.h"

#include <algorithm>

#include "runtime/task.h"

namespace vantra::runtime {

namespace {

Clock::duration atLeast1ns(Clock::duration d) {
    return std::max(d, Clock::duration(1));
}

// Ready once the timer was stopped: lets AfterFunc's task end instead of waiting for ever.
class StoppedCase final : public detail::Case {
  public:
    explicit StoppedCase(detail::TimerState* s) : Case(s->mu, s->waiters), s_(s) {}
    bool tryTake() override {
        std::lock_guard<std::mutex> lock(s_->mu);
        return s_->stopped;
    }
    std::optional<Clock::time_point> wakeAt() const override { return std::nullopt; }

  private:
    detail::TimerState* s_;
};

}  // namespace

bool Sleep(const Context& ctx, Clock::duration d) {
    return Select(ctx, Timer(d)) == 1;
}

Ticker::Ticker(Clock::duration period) : s_(std::make_shared<detail::TickerState>()) {
    s_->period = atLeast1ns(period);
    s_->next = Clock::now() + s_->period;
}

void Ticker::Reset(Clock::duration period) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->period = atLeast1ns(period);
    s_->next = Clock::now() + s_->period;
    s_->stopped = false;
    s_->waiters.notifyAll();
}

void Ticker::Stop() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopped = true;
    s_->waiters.notifyAll();
}

Timer::Timer(Clock::duration d) : s_(std::make_shared<detail::TimerState>()) {
    s_->when = Clock::now() + d;
}

bool Timer::Stop() {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->fired || s_->stopped) return false;
    s_->stopped = true;
    s_->waiters.notifyAll();
    return true;
}

Timer AfterFunc(Clock::duration d, std::function<void()> fn) {
    Timer timer(d);
    orso::Error err = Go([s = timer.s_, fn = std::move(fn)] {
        detail::TimerCase fire(s.get());
        StoppedCase stopped(s.get());
        detail::Case* cases[] = {&fire, &stopped};
        if (detail::selectCases(cases) == 0) fn();
    });
    if (err) {
        std::lock_guard<std::mutex> lock(timer.s_->mu);
        timer.s_->stopped = true;
    }
    return timer;
}

namespace detail {

bool TickerCase::tryTake() {
    std::lock_guard<std::mutex> lock(s_->mu);
    auto now = Clock::now();
    if (s_->stopped || now < s_->next) return false;
    // Ticks missed while nobody was waiting are skipped, keeping the schedule.
    s_->next += s_->period * ((now - s_->next) / s_->period + 1);
    return true;
}

std::optional<Clock::time_point> TickerCase::wakeAt() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->stopped) return std::nullopt;
    return s_->next;
}

bool TimerCase::tryTake() {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->fired || s_->stopped || Clock::now() < s_->when) return false;
    s_->fired = true;
    return true;
}

std::optional<Clock::time_point> TimerCase::wakeAt() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->fired || s_->stopped) return std::nullopt;
    return s_->when;
}

}  // namespace detail

detail::TickerCase selectCase(const Ticker& t) {
    return detail::TickerCase(t.s_.get());
}

detail::TimerCase selectCase(const Timer& t) {
    return detail::TimerCase(t.s_.get());
}

}  // namespace vantra::runtime
