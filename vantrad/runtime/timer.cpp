#include "runtime/timer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "orso/log.h"
#include "runtime/task.h"

namespace vantra::runtime {

namespace {

Clock::duration atLeast1ns(Clock::duration d) {
    return std::max(d, Clock::duration(1));
}

// AfterFunc's pending timers, earliest first (creation order among equal times), and whether
// the thread that runs them is there. Never destroyed: the thread may outlive static destructors.
struct TimerQueue {
    struct Entry {
        Clock::time_point when;
        uint64_t seq;
        std::shared_ptr<detail::TimerState> s;
    };
    // std::push_heap keeps the greatest first: the latest counts as the least.
    static bool later(const Entry& a, const Entry& b) {
        return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }

    std::mutex mu;
    std::condition_variable changed;
    std::vector<Entry> heap;
    uint64_t nextSeq = 0;
    bool running = false;
};

TimerQueue& timerQueue() {
    static auto* q = new TimerQueue;
    return *q;
}

// Runs fn unless the timer was stopped (or taken by a Select) first.
void fireTimer(detail::TimerState& s) {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.fired || s.stopped) return;
        s.fired = true;
        fn = std::move(s.fn);
        s.waiters.notifyAll();
    }
    fn();
}

// Takes a stopped AfterFunc timer out of the queue, so that a far one neither stays in memory
// nor keeps the timer thread until its time.
void forgetTimer(const detail::TimerState* s) {
    TimerQueue& q = timerQueue();
    std::lock_guard<std::mutex> lock(q.mu);
    if (std::erase_if(q.heap, [s](const TimerQueue::Entry& e) { return e.s.get() == s; }) == 0) {
        return;
    }
    std::make_heap(q.heap.begin(), q.heap.end(), TimerQueue::later);
    q.changed.notify_one();
}

// The timer thread: runs the timers as they come due and ends once none is pending.
void runTimers(TimerQueue& q) {
    NameThisThread("timers");
    std::unique_lock<std::mutex> lock(q.mu);
    while (!q.heap.empty()) {
        const Clock::time_point when = q.heap.front().when;
        if (Clock::now() < when) {
            q.changed.wait_until(lock, when);
            continue;
        }
        std::pop_heap(q.heap.begin(), q.heap.end(), TimerQueue::later);
        std::shared_ptr<detail::TimerState> s = std::move(q.heap.back().s);
        q.heap.pop_back();
        lock.unlock();
        fireTimer(*s);
        s.reset();
        lock.lock();
    }
    q.running = false;
}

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
    std::function<void()> dropped;  // released after the lock: its captures may take locks
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (s_->fired || s_->stopped) return false;
        s_->stopped = true;
        dropped = std::move(s_->fn);
        s_->waiters.notifyAll();
    }
    if (dropped) forgetTimer(s_.get());
    return true;
}

Timer AfterFunc(Clock::duration d, std::function<void()> fn) {
    Timer timer(d);
    timer.s_->fn = std::move(fn);
    TimerQueue& q = timerQueue();
    std::lock_guard<std::mutex> lock(q.mu);
    if (!q.running) {
        if (orso::Error err = Go([&q] { runTimers(q); })) {
            orso::logf("timer not started: %v", err);
            std::lock_guard<std::mutex> timerLock(timer.s_->mu);
            timer.s_->stopped = true;
            timer.s_->fn = nullptr;
            return timer;
        }
        q.running = true;
    }
    q.heap.push_back({timer.s_->when, q.nextSeq++, timer.s_});
    std::push_heap(q.heap.begin(), q.heap.end(), TimerQueue::later);
    q.changed.notify_one();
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
