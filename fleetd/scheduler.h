// The task scheduler: periodic publishers, the one-shot check after each connection and one task
// per received command, each run on a detached worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fleetd {

// What a task runs. The flag turns true when the task is cancelled while the run goes on: long
// runs look at it and end early. Whatever the function captured lives until the run returns.
using TaskFunction = std::function<void(const std::atomic<bool>& cancelled)>;

struct ScheduledTask {
    std::string id;
    TaskFunction function;
    std::string name;      // "deviceinfo", ..., or the whole topic of a command
    int64_t period = 0;    // seconds between runs of a repeating task
    int64_t next_run = 0;  // clock seconds; a new task is due at once
    bool repeat = false;
};

class TaskScheduler {
  public:
    static constexpr size_t kCapacity = 40;

    // Starts a run; false when it could not be started. The default starts a detached thread.
    using Runner = std::function<bool(TaskFunction function, std::shared_ptr<std::atomic<bool>> cancelled)>;

    TaskScheduler();
    explicit TaskScheduler(Runner runner);
    ~TaskScheduler();

    // Empties the table and clears the running flag (a fresh scheduler for a new connection).
    void init();

    // Appends a task due now; false (nothing added) when the table holds kCapacity tasks.
    [[nodiscard]] bool add_task(std::string id, TaskFunction function, std::string name, int64_t period,
                                bool repeat);

    // Sets the running flag and starts the scheduler thread.
    void start();

    // Clears the running flag, waits for the scheduler thread and empties the table; runs already
    // started go on to their end. Safe from any thread but the scheduler thread itself.
    void stop();

    // Removes the first task with that id and tells a run of it to stop; false when none was held.
    bool cancel_task(const std::string& id);

    // One pass over the table at clock time now: starts every due task, reschedules repeating ones
    // and removes one-shot ones. The scheduler thread calls it once per tick.
    void tick(int64_t now);

    // Names of the tasks held, in table order.
    std::vector<std::string> task_names() const;

  private:
    struct Slot {
        ScheduledTask task;
        std::shared_ptr<std::atomic<bool>> cancelled;
        bool started = false;
    };

    void run_thread();
    void tick_locked(int64_t now);

    Runner runner_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Slot> slots_;
    bool running_ = false;
    std::thread thread_;
};

// The agent's scheduler.
TaskScheduler& scheduler();

}  // namespace fleetd
