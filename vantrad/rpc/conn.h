// One client connection of the RPC socket: lines in, one response line per request line out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "rpc/protocol.h"

namespace vantra::rpc {

// A request line, newline included, must fit in this many bytes.
inline constexpr size_t maxLineBuffer = 4194304;

// Splits what arrives on a stream socket into lines: a line ends at a newline, a carriage return
// before it is dropped, and a last line without newline at the end of input counts.
class lineReader {
  public:
    explicit lineReader(int fd);
    // The next line; none at the end of input, on a read error, or when a line does not fit in
    // maxLineBuffer bytes.
    std::optional<std::string> next();

  private:
    int fd_;
    std::string buf_;
    size_t pos_ = 0;   // start of what is not yet returned
    size_t scan_ = 0;  // where the search for the next newline goes on
    bool eof_ = false;
};

// Answers request lines on fd, each before reading the next, until the input ends or fails.
// Does not close fd.
void serveConn(int fd, const router& methods);

}  // namespace vantra::rpc
