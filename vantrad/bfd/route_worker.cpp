/*
 * Runs posted jobs one at a time, in the order they were posted, on one thread that the
 * constructor starts and stop joins.
 */
#include "bfd/route_worker.h"

namespace vantra::bfd {

RouteWorker::RouteWorker() : thread_([this] { run(); }) {}

RouteWorker::~RouteWorker() {
    stop();
}

void RouteWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        // Jobs posted after stop are dropped.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

void RouteWorker::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        jobs_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void RouteWorker::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        // stopping is checked before the queue, so no queued job runs once stop is called.
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // The lock is released while the job runs, so post and stop do not wait for it; stop still
        // joins only after it ends.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace vantra::bfd
