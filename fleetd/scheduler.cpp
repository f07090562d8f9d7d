/*
 * Holds up to kCapacity tasks in one table guarded by a single mutex, and a scheduler thread that
 * about once a second starts every due task through the runner, which by default is a detached
 * thread. Each slot owns a cancel flag that the run shares, so cancel_task can still reach a run
 * whose slot is already gone. start begins automatic ticking; stop joins that thread outside the
 * lock and then empties the table.
 */
#include "scheduler.h"

#include <new>
#include <system_error>

#include "clock.h"
#include "memory.h"
#include "orsolog.h"

namespace fleetd {
namespace {

bool start_detached(TaskFunction function, std::shared_ptr<std::atomic<bool>> cancelled) {
    try {
        // std::thread throws std::system_error when no thread can be started, and the catch turns
        // that into false. The lambda holds its own reference to the flag, so the flag outlives
        // the slot's erase.
        std::thread([function = std::move(function), cancelled = std::move(cancelled)]() mutable {
            function(*cancelled);
            function = nullptr;  // what the run captured is freed before the heap is trimmed
            return_free_memory();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

TaskScheduler::TaskScheduler() : TaskScheduler(start_detached) {}

TaskScheduler::TaskScheduler(Runner runner) : runner_(std::move(runner)) {
    // add_task never lets the size pass kCapacity, and clear keeps the capacity, so push_back
    // never reallocates.
    slots_.reserve(kCapacity);
}

TaskScheduler::~TaskScheduler() {
    stop();
}

void TaskScheduler::init() {
    std::lock_guard lock(mutex_);
    slots_.clear();
    running_ = false;
}

bool TaskScheduler::add_task(std::string id, TaskFunction function, std::string name, int64_t period, bool repeat) {
    std::lock_guard lock(mutex_);
    if (slots_.size() >= kCapacity) return false;
    ScheduledTask task{std::move(id), std::move(function), std::move(name), period, now_seconds(), repeat};
    slots_.push_back(Slot{std::move(task), std::make_shared<std::atomic<bool>>(false), false});
    wake_.notify_all();
    return true;
}

void TaskScheduler::start() {
    std::lock_guard lock(mutex_);
    if (running_ || thread_.joinable()) return;
    running_ = true;
    thread_ = std::thread([this] { run_thread(); });
}

void TaskScheduler::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        wake_.notify_all();
        // The thread is moved out under the lock and joined after the lock is released, because
        // run_thread needs the mutex to wake from its wait and see running_ false.
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    slots_.clear();
}

bool TaskScheduler::cancel_task(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->task.id != id) continue;
        // The flag is set before the erase because a started run holds its own reference to it and
        // keeps reading it.
        it->cancelled->store(true);
        slots_.erase(it);
        return true;
    }
    return false;
}

void TaskScheduler::tick(int64_t now) {
    std::lock_guard lock(mutex_);
    tick_locked(now);
}

std::vector<std::string> TaskScheduler::task_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Slot& slot : slots_) names.push_back(slot.task.name);
    return names;
}

void TaskScheduler::tick_locked(int64_t now) {
    // i advances only past kept slots; erasing a one-shot slot shifts the next slot into index i.
    for (size_t i = 0; i < slots_.size();) {
        Slot& slot = slots_[i];
        if (slot.task.next_run > now) {
            ++i;
            continue;
        }
        // The run gets a copy, so a repeating task keeps its function in the slot.
        TaskFunction copy;
        try {
            copy = slot.task.function;
        } catch (const std::bad_alloc&) {
            ++i;  // left as it is: tried again at the next tick
            continue;
        }
        slot.started = true;
        // A failed start is only logged: the task is still rescheduled or removed as if it had
        // run. Example: a period of 60 at now 1000 gives next_run 1060.
        if (!runner_(std::move(copy), slot.cancelled)) {
            log_error("Failed to start a worker for task %s", slot.task.name.c_str());
        }
        if (slot.task.repeat) {
            slot.task.next_run = now + slot.task.period;
            ++i;
        } else {
            slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void TaskScheduler::run_thread() {
    std::unique_lock lock(mutex_);
    while (running_) {
        // Sleeps while the table is empty, so an idle scheduler does not wake every second.
        wake_.wait(lock, [this] { return !running_ || !slots_.empty(); });
        if (!running_) break;
        tick_locked(now_seconds());
        // A full tick even when tasks are added meanwhile: no task runs twice in one tick.
        auto until = std::chrono::steady_clock::now() + seconds(1);
        wake_.wait_until(lock, until, [this] { return !running_; });
    }
}

TaskScheduler& scheduler() {
    // Never destroyed: detached workers and the exit path may still reach it.
    static TaskScheduler* instance = new TaskScheduler();
    return *instance;
}

}  // namespace fleetd
