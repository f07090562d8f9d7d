/*
 * Starts detached threads as tasks, names them, and tracks groups of them. A TaskGroup shares one
 * State with every task it starts. Each task removes its id from the running map and wakes the
 * waiters when its function returns. Wait blocks until that map is empty or a timeout passes, then
 * returns the names still running in start order.
 */
#include "runtime/task.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "orso/format.h"

namespace vantra::runtime {

// std::thread throws std::system_error when it cannot start a thread; that code becomes the
// returned error.
orso::Error Go(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error& e) {
        return orso::errorf("start task: %w", orso::Error::from_errno(e.code().value()));
    }
    return {};
}

void NameThisThread(const std::string& name) {
    // Names are limited to 15 bytes; a longer one would be refused rather than cut.
    static_cast<void>(pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()));
}

struct TaskGroup::State {
    std::mutex mu;
    std::condition_variable ended;
    uint64_t next_id = 0;
    // Ids only grow, so the map's order is start order and Wait lists names that way.
    std::map<uint64_t, std::string> running;  // by start order

    void finish(uint64_t id) {
        std::lock_guard<std::mutex> lock(mu);
        running.erase(id);
        ended.notify_all();
    }
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

orso::Error TaskGroup::Go(std::string name, std::function<void()> fn) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        id = s_->next_id++;
        s_->running.emplace(id, name);
    }
    // The task holds its own shared_ptr to State, so finish stays valid even if the TaskGroup is
    // gone first.
    orso::Error err = runtime::Go([s = s_, id, fn = std::move(fn), name]() mutable {
        NameThisThread(name);
        fn();
        fn = nullptr;  // what the task captured is released before it counts as ended
        s->finish(id);
    });
    // A task that never started would otherwise stay in running and make every Wait time out.
    if (err) s_->finish(id);
    return err;
}

std::vector<std::string> TaskGroup::Wait(Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(s_->mu);
    // Returns at once if nothing runs, so an empty group with a zero timeout gives an empty list.
    s_->ended.wait_until(lock, Clock::now() + timeout, [this] { return s_->running.empty(); });
    std::vector<std::string> names;
    for (const auto& [id, name] : s_->running) names.push_back(name);
    return names;
}

}  // namespace vantra::runtime
