// Collects what the process's standard logger writes (standard error) while it lives.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vantra::transport::testing {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages written so far, one per line, without the "YYYY/MM/DD HH:MM:SS " stamp.
    std::vector<std::string> Messages() const;

  private:
    std::FILE* file_;
    int saved_;
};

}  // namespace vantra::transport::testing
