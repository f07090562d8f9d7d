#include "runtime/work_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "runtime/task.h"

namespace vantra::runtime {

struct WorkQueue::State {
    explicit State(size_t n) : workers(std::max<size_t>(n, 1)) {}
    const size_t workers;
    std::mutex mu;
    std::condition_variable idle;
    std::deque<std::function<void()>> queued;
    size_t running = 0;  // tasks started and not yet ended
    bool stopped = false;

    // A task's life: takes functions until none is left.
    static void work(const std::shared_ptr<State>& s) {
        std::unique_lock<std::mutex> lock(s->mu);
        while (!s->queued.empty()) {
            std::function<void()> fn = std::move(s->queued.front());
            s->queued.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;  // what fn captured is released before Stop can return
            lock.lock();
        }
        --s->running;
        s->idle.notify_all();
    }
};

WorkQueue::WorkQueue(size_t workers) : s_(std::make_shared<State>(workers)) {}

orso::Error WorkQueue::Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->stopped) return orso::Error("work queue stopped");
    s_->queued.push_back(std::move(fn));
    if (s_->running >= s_->workers) return {};  // a running task takes it next
    orso::Error err = Go([s = s_] { State::work(s); });
    if (!err) {
        ++s_->running;
    } else if (s_->running == 0) {
        s_->queued.pop_back();  // nothing would ever take it
        return err;
    }
    return {};
}

void WorkQueue::Stop() {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->stopped = true;
    s_->queued.clear();
    s_->idle.wait(lock, [this] { return s_->running == 0; });
}

}  // namespace vantra::runtime
