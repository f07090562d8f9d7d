// Tasks: functions running on threads of their own, like goroutines.
//
//     Go([=] { watcher(old, next); });             // fire and forget
//
//     TaskGroup tasks;                             // tasks joined at shutdown
//     tasks.Go("reconcile", [ctx] { loop(ctx); });
//     cancel();
//     for (const auto& name : tasks.Wait(5s)) logf("shutdown: %s still running", name);
//
// A task is never killed: it ends by returning, normally because a Context it watches ended.
// An exception escaping a task ends the process, as a panic in a goroutine would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orso/error.h"
#include "runtime/select.h"

namespace vantra::runtime {

// Starts fn on a new thread. The error says why no thread could be started (fn then never runs).
orso::Error Go(std::function<void()> fn);

// Names the calling thread as /proc/PID/task shows it (its first 15 bytes), so that a running
// daemon's threads can be told apart.
void NameThisThread(const std::string& name);

// Named tasks whose end can be awaited with a bound.
class TaskGroup {
  public:
    TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts fn as a task of the group, as Go does, on a thread named after the task.
    orso::Error Go(std::string name, std::function<void()> fn);
    // Waits until every task has ended or the timeout passed. Returns the names of the tasks
    // still running, in the order they were started; empty when all have ended.
    std::vector<std::string> Wait(Clock::duration timeout);

  private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace vantra::runtime
