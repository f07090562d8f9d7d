// Functions run in the order they were posted, on at most a fixed number of tasks that exist
// only while there is work: an idle queue holds no thread.
//
//     WorkQueue routes(1);                     // one after another, in order
//     routes.Post([] { ... });
//     routes.Stop();                           // drops what waits, waits for what runs
//
// Copies are the same queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "orso/error.h"

namespace vantra::runtime {

class WorkQueue {
  public:
    // A queue whose functions run on at most `workers` tasks at once (at least 1).
    explicit WorkQueue(size_t workers);

    // Queues fn; it runs once a task is free. Fails when the queue was stopped or no task could
    // be started while none runs (fn then never runs).
    orso::Error Post(std::function<void()> fn);
    // Drops the queued functions and waits until the running ones have returned; later Posts
    // fail. Must not be called from one of the queue's own functions.
    void Stop();

  private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace vantra::runtime
