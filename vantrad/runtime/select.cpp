/*
 * Implements the blocking core of a select over several cases. A Waiter is a flag guarded by a
 * mutex and a condition variable, and each case holds a list of waiters that its source notifies
 * when it changes. selectCases attaches one Waiter to every case and polls each case's tryTake in
 * argument order. If none succeeds, it sleeps until notified or until the earliest time any case
 * reports, then looks again. The first case to succeed in a pass wins, so earlier arguments take
 * precedence, and the Waiter is detached from every case before the index is returned.
 */
#include "runtime/select.h"

#include <algorithm>

namespace vantra::runtime::detail {

// The flag is set under the lock, so a notify that comes before wait is not lost.
void Waiter::notify() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
    cv_.notify_one();
}

// Returns on a notification or once until passes, and clears the flag either way, so a notify
// consumes at most one wait.
void Waiter::wait(std::optional<Clock::time_point> until) {
    std::unique_lock<std::mutex> lock(mu_);
    auto notified = [this] { return notified_; };
    if (until) {
        cv_.wait_until(lock, *until, notified);
    } else {
        cv_.wait(lock, notified);
    }
    notified_ = false;
}

// Removes the first occurrence of w, which must have been added.
void WaiterList::remove(Waiter* w) {
    list_.erase(std::find(list_.begin(), list_.end(), w));
}

void WaiterList::notifyAll() const {
    for (Waiter* w : list_) w->notify();
}

// Takes the source's own mutex, so adding does not race a notifyAll made under that lock.
void Case::attach(Waiter& w) {
    std::lock_guard<std::mutex> lock(*mu_);
    list_->add(&w);
}

void Case::detach(Waiter& w) {
    std::lock_guard<std::mutex> lock(*mu_);
    list_->remove(&w);
}

size_t selectCases(std::span<Case* const> cases) {
    Waiter waiter;
    // Attached before the first look, so that nothing becoming ready in between is missed.
    for (Case* c : cases) c->attach(waiter);
    size_t chosen = 0;
    // Each pass looks at every case afresh, because a wakeup may come from a source other than the
    // one that becomes ready.
    for (bool taken = false; !taken;) {
        // Recomputed each pass as the earliest wakeAt; a ticker due in 30 ms and a timer due in 1
        // h give 30 ms from now, and no time at all means waiting without a deadline.
        std::optional<Clock::time_point> wake;
        for (size_t i = 0; i < cases.size() && !taken; ++i) {
            if (cases[i]->tryTake()) {
                chosen = i;
                taken = true;
            } else if (auto at = cases[i]->wakeAt(); at && (!wake || *at < *wake)) {
                wake = at;
            }
        }
        if (!taken) waiter.wait(wake);
    }
    for (Case* c : cases) c->detach(waiter);
    return chosen;
}

}  // namespace vantra::runtime::detail
