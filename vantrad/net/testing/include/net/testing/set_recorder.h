// Sits in front of a WireGuard device's control socket (the real one moved aside while it lives)
// and keeps every set request that passes, so that a caller sees what was written to the device
// and what was not.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantra::net::testing {

class SetRecorder {
  public:
    // The device's control socket must exist (the device is running).
    explicit SetRecorder(const std::string& name);
    ~SetRecorder();
    SetRecorder(const SetRecorder&) = delete;
    SetRecorder& operator=(const SetRecorder&) = delete;

    // The set requests so far, whole, in order.
    std::vector<std::string> Sets();
    // Moved aside at construction: false when that failed (nothing is then recorded).
    bool ok() const { return srv_ >= 0; }

  private:
    void serve();

    std::string path_, real_;
    int srv_ = -1;
    std::thread server_;
    std::mutex mu_;
    std::vector<std::string> sets_;
};

}  // namespace vantra::net::testing
