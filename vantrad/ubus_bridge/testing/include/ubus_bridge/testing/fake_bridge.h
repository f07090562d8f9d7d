// A bridge for tests on a real unix socket in a directory of its own. It serves one connection
// per serve() call: reads the request line, then answers as the test says.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace vantra::ubus_bridge::testing {

class FakeBridge {
  public:
    FakeBridge();
    ~FakeBridge();
    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    const std::string& path() const { return path_; }
    // Serves the next connection with answer(fd) after reading its request line; the connection
    // is closed after answer returns. Waits for the previous connection to be done first.
    void serve(std::function<void(int fd)> answer);
    // The request line of the connection being served, newline included.
    std::string request();

  private:
    std::string dir_, path_;
    int fd_ = -1;
    std::thread server_;
    std::promise<std::string> request_;
};

// An answer: writes text and closes.
std::function<void(int)> reply(std::string text);
// An answer: nothing until the client gives up.
void silence(int fd);

}  // namespace vantra::ubus_bridge::testing
