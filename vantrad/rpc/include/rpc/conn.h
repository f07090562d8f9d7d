// One client connection of the RPC socket as the event loop holds it: the bytes received and
// not yet taken as request lines, and the answer not yet sent. Nothing here blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "runtime/select.h"

namespace vantra::rpc {

// A request line, newline included, must fit in this many bytes.
inline constexpr size_t maxLineBuffer = 4194304;

class conn {
  public:
    // Takes over fd, a non-blocking connected stream socket; the conn closes it. id names the
    // connection for as long as the server runs.
    conn(int fd, uint64_t id, runtime::Clock::time_point now);
    ~conn();
    conn(const conn&) = delete;
    conn& operator=(const conn&) = delete;

    int fd() const { return fd_; }
    uint64_t id() const { return id_; }

    // The next request line: a line ends at a newline, a carriage return before it is dropped,
    // and a last line without newline at the end of input counts. None until one is complete.
    std::optional<std::string> nextLine();
    // Reads once what the socket holds, through scratch, when nextLine has none. False when the
    // connection is of no more use: a read error, or a line that does not fit in maxLineBuffer.
    [[nodiscard]] bool receive(std::span<char> scratch);
    // True once the input has ended and every line of it was taken.
    bool drained() const { return eof_ && pos_ == in_.size(); }

    // Queues the answer to the line taken last; the loop takes no line while sending().
    void queue(std::string answer);
    // Sends as much of the queued answer as the socket takes. False on a failure.
    [[nodiscard]] bool flush(runtime::Clock::time_point now);
    bool sending() const { return !out_.empty(); }

    // A request of this connection is being answered elsewhere (a method that may take long);
    // the connection reads nothing meanwhile, so that answers go out in order.
    bool waiting = false;
    // The last time the client sent a request or took some of an answer, or the server finished
    // an answer: a connection is idle from then on unless it waits.
    runtime::Clock::time_point lastProgress;

  private:
    int fd_;
    uint64_t id_;
    std::string in_;
    size_t pos_ = 0;   // start of what is not yet taken
    size_t scan_ = 0;  // where the search for the next newline goes on
    bool eof_ = false;
    std::string out_;
    size_t sent_ = 0;
};

}  // namespace vantra::rpc
