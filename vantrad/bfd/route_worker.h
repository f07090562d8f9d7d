// Runs an interface's route changes one after another on a thread of their own, so that netlink
// round trips never delay the event loop's ticks, and a peer's withdraw and restore stay in the
// order they were decided.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vantra::bfd {

class RouteWorker {
  public:
    RouteWorker();
    ~RouteWorker();
    RouteWorker(const RouteWorker&) = delete;
    RouteWorker& operator=(const RouteWorker&) = delete;

    void post(std::function<void()> job);
    // Waits for the job that is running, drops the queued ones and ends the thread.
    void stop();

  private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantra::bfd
