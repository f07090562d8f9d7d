#include "rpc/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "orso/format.h"
#include "rpc/server.h"
#include "runtime/memory.h"

namespace vantra::rpc {

namespace {

using runtime::Clock;

// What one read of a connection takes at most; a longer request takes several turns. Requests
// are short lines, and the buffer stays resident for the loop's life.
constexpr size_t readChunk = 4 * 1024;
// Connections accepted per turn of the loop, so that a burst of them does not hold up the
// answers of those already open.
constexpr int acceptBatch = 16;

}  // namespace

void ThrottledLine::print(const orso::Logger& log, Clock::time_point now, std::string message) {
    if (now < next_) {
        ++dropped_;
        return;
    }
    next_ = now + std::chrono::seconds(1);
    if (dropped_ > 0) message += orso::format(" (%d more not logged)", dropped_);
    dropped_ = 0;
    log.print(message);
}

orso::Result<std::shared_ptr<EventLoop>> EventLoop::open(int lis, router methods,
                                                        workerMethods onWorker, orso::Logger log) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        auto err = orso::errorf("eventfd: %w", orso::Error::from_errno(errno));
        ::close(lis);
        return err;
    }
    return std::shared_ptr<EventLoop>(
        new EventLoop(lis, wake, std::move(methods), std::move(onWorker), std::move(log)));
}

EventLoop::EventLoop(int lis, int wake, router methods, workerMethods onWorker, orso::Logger log)
    : lis_(lis),
      wake_(wake),
      methods_(std::move(methods)),
      onWorker_(std::move(onWorker)),
      log_(std::move(log)) {
    std::tie(workCtx_, stopWork_) = runtime::WithCancel(runtime::Background());
}

EventLoop::~EventLoop() {
    stopWork_();
    if (lis_ >= 0) ::close(lis_);
    ::close(wake_);
}

void EventLoop::wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void EventLoop::stop() {
    stopping_ = true;
    stopWork_();
    wake();
}

void EventLoop::run() {
    std::vector<char> scratch(readChunk);
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        fds.clear();
        fds.push_back({wake_, POLLIN, 0});
        // poll skips negative descriptors: the listener while accepting pauses, and connections
        // waiting for the worker (whose hang-up would otherwise wake the loop again and again).
        fds.push_back({now >= acceptPausedUntil_ ? lis_ : -1, POLLIN, 0});
        for (const auto& c : conns_) {
            fds.push_back({c->waiting ? -1 : c->fd(),
                           static_cast<short>(c->sending() ? POLLOUT : POLLIN), 0});
        }
        if (::poll(fds.data(), fds.size(), pollTimeout(now)) < 0) {
            if (errno == EINTR) continue;
            // Out of memory for the moment; nothing else is expected here.
            pollFailed_.print(log_, now, orso::format("poll: %v", orso::Error::from_errno(errno)));
            std::this_thread::sleep_for(firstAcceptPause);
            continue;
        }
        now = Clock::now();
        if ((fds[0].revents & POLLIN) && !takeAnswers(now, scratch)) break;
        for (size_t i = 0; i < conns_.size(); ++i) {
            short revents = fds[i + 2].revents;
            if (revents == 0 || !conns_[i]) continue;
            if ((revents & POLLNVAL) || !advance(*conns_[i], now, scratch)) conns_[i].reset();
        }
        for (auto& c : conns_) {
            if (c && !c->waiting && now - c->lastProgress >= idleTimeout) c.reset();
        }
        std::erase(conns_, nullptr);
        if (fds[1].revents & POLLIN) acceptSome(now);
    }
    conns_.clear();
    ::close(lis_);
    lis_ = -1;
}

bool EventLoop::takeAnswers(Clock::time_point now, std::span<char> scratch) {
    uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
    if (stopping_) return false;
    std::vector<answer> answers;
    {
        std::lock_guard lock(mu_);
        answers.swap(answers_);
    }
    for (answer& a : answers) {
        auto it = std::find_if(conns_.begin(), conns_.end(),
                               [&](const auto& c) { return c && c->id() == a.conn; });
        // Found: a connection waiting for the worker is closed by nothing but stop.
        conn& c = **it;
        c.waiting = false;
        c.lastProgress = now;
        c.queue(std::move(a.line));
        if (!advance(c, now, scratch)) it->reset();
    }
    return true;
}

bool EventLoop::advance(conn& c, Clock::time_point now, std::span<char> scratch) {
    // One read per turn, so that a client sending without pause does not starve the others.
    bool mayRead = true;
    for (;;) {
        if (c.sending()) {
            if (!c.flush(now)) return false;
            if (c.sending()) return true;
        }
        std::optional<std::string> line = c.nextLine();
        if (!line) {
            if (c.drained()) return false;
            if (!mayRead) return true;
            mayRead = false;
            if (!c.receive(scratch)) return false;
            continue;
        }
        c.lastProgress = now;
        if (line->size() <= maxLoopLine) {
            std::optional<req> request = decodeRequest(*line);
            if (!request || !onWorker_.contains(request->Method)) {
                c.queue(answerRequest(std::move(request), methods_));
                continue;
            }
        }
        c.waiting = true;
        (void)jobs_.TrySend({c.id(), std::move(*line)});
        return true;
    }
}

void EventLoop::acceptSome(Clock::time_point now) {
    for (int i = 0; i < acceptBatch; ++i) {
        int fd = ::accept4(lis_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int code = errno;
            if (code == EINTR || code == ECONNABORTED) continue;
            if (code == EAGAIN || code == EWOULDBLOCK) return;
            acceptFailed_.print(log_, now,
                                orso::format("accept: %v", orso::Error::from_errno(code)));
            // Out of descriptors: an idle connection gives its own up to the new one.
            if ((code == EMFILE || code == ENFILE) && closeLongestIdle()) continue;
            acceptPause_ = acceptPause_ == Clock::duration{}
                               ? Clock::duration(firstAcceptPause)
                               : std::min<Clock::duration>(2 * acceptPause_, maxAcceptPause);
            acceptPausedUntil_ = now + acceptPause_;
            return;
        }
        acceptPause_ = {};
        if (!allowPeer(fd)) {
            ::close(fd);  // without a byte
            continue;
        }
        if (conns_.size() >= maxConns) {
            if (closeLongestIdle()) {
                limitIdleClosed_.print(
                    log_, now,
                    orso::format("too many connections (%d): closed the longest idle one",
                                 maxConns));
            } else {
                limitRefused_.print(
                    log_, now,
                    orso::format("too many connections (%d): closed a new one", maxConns));
                ::close(fd);
                continue;
            }
        }
        conns_.push_back(std::make_unique<conn>(fd, nextConn_++, now));
    }
}

bool EventLoop::closeLongestIdle() {
    auto longest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if ((*it)->waiting || (*it)->sending()) continue;
        if (longest == conns_.end() || (*it)->lastProgress < (*longest)->lastProgress) longest = it;
    }
    if (longest == conns_.end()) return false;
    conns_.erase(longest);
    return true;
}

int EventLoop::pollTimeout(Clock::time_point now) const {
    Clock::time_point until = Clock::time_point::max();
    if (now < acceptPausedUntil_) until = acceptPausedUntil_;
    for (const auto& c : conns_) {
        if (!c->waiting) until = std::min(until, c->lastProgress + idleTimeout);
    }
    if (until == Clock::time_point::max()) return -1;
    // Rounded up: waking a little early would only find nothing due and sleep again.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
}

void EventLoop::work() {
    while (std::optional<job> j = jobs_.Recv(workCtx_)) {
        answer a{j->conn, handleLine(j->line, methods_)};
        j.reset();
        // The request or the answer's document may have been large (the whole network), built
        // and dropped.
        runtime::ReleaseFreedMemory();
        {
            std::lock_guard lock(mu_);
            answers_.push_back(std::move(a));
        }
        wake();
    }
}

}  // namespace vantra::rpc
