// The one thread that serves the BFD of every overlay interface of a network namespace: it
// polls every interface's socket and one wake-up descriptor, sleeping until the earliest
// interface has a send due (see iface_loop.cpp for what an interface does when served). More
// interfaces therefore cost no more threads than one.
//
// An interface's sockets and route changes belong to the namespace it was opened in, and the
// loop and the tasks it starts run in the namespace of the thread that started the loop: hence
// one loop per namespace (the daemon has one; tests open interfaces in several).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "batch.h"
#include "orso/result.h"

namespace vantra::bfd {

class ifaceBFD;

class bfdLoop {
  public:
    // The loop of the calling thread's network namespace, started (in that namespace) when none
    // runs. It ends once the last holder lets go of it.
    static orso::Result<std::shared_ptr<bfdLoop>> forThisNamespace();
    ~bfdLoop();
    bfdLoop(const bfdLoop&) = delete;
    bfdLoop& operator=(const bfdLoop&) = delete;

    // Starts serving ib.
    void add(ifaceBFD* ib);
    // Stops serving ib; returns once the loop no longer touches it.
    void remove(ifaceBFD* ib);
    // Makes the loop look again: at new sessions of its interfaces, or at the list itself.
    void wake();

  private:
    explicit bfdLoop(int wakeFd);
    void run();

    const int wakeFd_;
    // Guards the members below; the loop holds it while it serves, never while it sleeps, so
    // that remove waits for the interface's turn to end.
    std::mutex mu_;
    std::vector<ifaceBFD*> ifaces_;
    uint64_t changes_ = 0;  // counts additions and removals: a list taken before is stale
    bool stopping_ = false;
    bfdBatch batch_;  // the loop thread's alone
    std::thread thread_;
};

}  // namespace vantra::bfd
