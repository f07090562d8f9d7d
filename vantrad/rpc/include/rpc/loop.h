// The RPC server's event loop: one thread polls the listening socket and every connection, and
// reads requests and sends answers without ever blocking on a client. Methods that may take
// long (they wait for another package's lock, or build the whole network) and long request
// lines are answered on one worker thread, so that they never hold up the loop's answers.
//
// A misbehaving client costs bounded resources: at most maxConns connections are open (the
// longest idle one makes room for a new one; with none idle the new one is closed at once), a
// connection that neither sends a complete request nor takes its answer for idleTimeout is
// closed, a request line is at most maxLineBuffer bytes, accept failures (out of descriptors or
// memory) pause accepting instead of spinning, and the lines they cause are written at most once
// a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orso/result.h"
#include "orso/log.h"
#include "rpc/conn.h"
#include "rpc/protocol.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace vantra::rpc {

inline constexpr size_t maxConns = 64;
// Longer request lines are decoded on the worker too: a long one takes long to decode (one of
// 4 MiB about a second here, far longer on a router). Real requests are a few dozen bytes.
inline constexpr size_t maxLoopLine = 4096;
inline constexpr std::chrono::seconds idleTimeout{5};
// Accepting pauses this long after a failure, twice as long after each further one, up to
// maxAcceptPause.
inline constexpr std::chrono::milliseconds firstAcceptPause{100};
inline constexpr std::chrono::milliseconds maxAcceptPause{1000};

// A log line that clients can make the loop repeat without end: written at most once a second,
// with the number of lines left out since the last one written.
class ThrottledLine {
  public:
    void print(const orso::Logger& log, runtime::Clock::time_point now, std::string message);

  private:
    runtime::Clock::time_point next_{};
    uint64_t dropped_ = 0;
};

class EventLoop {
  public:
    // The names of the methods that run on the worker.
    using workerMethods = std::set<std::string, std::less<>>;

    // A loop serving lis (a listening unix stream socket, non-blocking, which the loop owns from
    // now on) with methods, logging through log.
    static orso::Result<std::shared_ptr<EventLoop>> open(int lis, router methods,
                                                         workerMethods onWorker, orso::Logger log);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Serves until stop, then closes the listener and every connection.
    void run();
    // Answers the lines handed to it (long ones, or for the methods in onWorker), one after
    // another, until stop.
    void work();
    // Ends run and work (work after the request it is answering). Safe from any thread.
    void stop();

  private:
    struct job {
        uint64_t conn = 0;
        std::string line;
    };
    struct answer {
        uint64_t conn;
        std::string line;
    };

    EventLoop(int lis, int wake, router methods, workerMethods onWorker, orso::Logger log);

    void wake();
    // Takes the worker's answers; false once stop was called.
    bool takeAnswers(runtime::Clock::time_point now, std::span<char> scratch);
    // Sends, reads and answers what the connection allows now; false when it is to be closed.
    bool advance(conn& c, runtime::Clock::time_point now, std::span<char> scratch);
    void acceptSome(runtime::Clock::time_point now);
    // Makes room by closing the connection idle for longest; false when none is idle.
    bool closeLongestIdle();
    // How long poll may sleep: until the next idle deadline or the end of an accept pause.
    int pollTimeout(runtime::Clock::time_point now) const;

    int lis_;
    const int wake_;  // eventfd: stop and the worker's answers
    const router methods_;
    const workerMethods onWorker_;
    const orso::Logger log_;

    // The loop thread's own.
    std::vector<std::unique_ptr<conn>> conns_;  // closed ones are null until the iteration ends
    uint64_t nextConn_ = 1;
    runtime::Clock::time_point acceptPausedUntil_{};
    runtime::Clock::duration acceptPause_{};
    ThrottledLine acceptFailed_, limitIdleClosed_, limitRefused_, pollFailed_;

    // Every conn waits for at most one job, and a waiting conn is never closed before its answer
    // came back: the queue never holds more than maxConns jobs.
    runtime::Chan<job> jobs_{maxConns};
    runtime::Context workCtx_;
    runtime::CancelFunc stopWork_;
    std::mutex mu_;
    std::vector<answer> answers_;
    std::atomic<bool> stopping_{false};
};

}  // namespace vantra::rpc
