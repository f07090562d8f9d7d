// One task at a time works on an overlay interface: a reconcile pass, the health verifier's check
// and repair and the shutdown clean-up would otherwise interleave their steps on the same link
// (a teardown between an apply's link and address steps, a repair racing a removal).
#pragma once

#include <mutex>
#include <string>

namespace vantra::reconcile {

// Holds the interface key's lock until the returned lock is released. Not reentrant.
std::unique_lock<std::mutex> LockInterface(const std::string& key);
// True while a task holds the key's lock.
[[nodiscard]] bool InterfaceBusy(const std::string& key);

}  // namespace vantra::reconcile
