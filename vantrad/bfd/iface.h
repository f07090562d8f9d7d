// The BFD of one overlay interface: one UDP socket on the interface's local address, the
// sessions of its peers, and its route changes. The event loop (loop.h), shared by the
// interfaces, sends every session's packets on its ticks, checks their timeouts and dispatches
// received packets; a route task withdraws and restores peer routes, one change after another.
// Thousands of peers therefore cost no more threads than one.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "batch.h"
#include "bfd/bfd.h"
#include "loop.h"
#include "session.h"
#include "net/ip.h"
#include "orso/result.h"
#include "runtime/work_queue.h"
#include "specs/network_spec.h"

namespace vantra::bfd {

class ifaceBFD {
  public:
    // Opens the socket (bound to local:3790 and, when the interface exists, to the interface)
    // and has the event loop of the calling thread's network namespace serve it. A socket that cannot
    // be opened fails with "listen ADDRESS:3790: CAUSE".
    static orso::Result<std::shared_ptr<ifaceBFD>> open(const std::string& ifName,
                                                         const net::IP& local);
    ~ifaceBFD();
    ifaceBFD(const ifaceBFD&) = delete;
    ifaceBFD& operator=(const ifaceBFD&) = delete;

    const net::IP& localIP() const { return localIP_; }
    // The index of the device the socket was tied to (0: none). A link deleted and created again
    // under the same name gets a new index, and a socket tied to the old one hears nothing.
    unsigned deviceIndex() const { return deviceIndex_; }

    // Starts a session for the peer unless one with the same remote address, allowed IPs and
    // metric runs already; a session that differs in any of these is replaced, and continues
    // its exchange when the remote address stayed. Another peer's session with the same remote
    // address falls silent. True when a session was started.
    bool upsertSession(const std::string& key, const specs::NetworkPeerSpec& peer,
                       const net::IP& remote, int32_t metric);
    // Stops the sessions whose keys are not wanted.
    void stopMissing(const std::set<std::string>& wanted);
    // Stops every session, leaves the event loop, waits for a route change in progress and
    // closes the socket. Route changes already decided but not yet made are dropped, as a
    // stopped session changes no routes.
    void stop();

    // A peer without a session counts as up.
    bool isPeerUp(const std::string& key);
    bool hasDown();
    std::map<std::string, SessionStatus> status();

    // The event loop's steps (loop.h; its thread only, while it serves this interface).
    // Sets fd to what poll watches and returns when the interface next needs serving.
    int64_t prepare(int64_t now, pollfd& fd);
    // Schedules the sessions started since.
    void takePending();
    // Reads what arrived, sends what is due, decides timeouts; revents: what poll said of fd.
    // batch: the loop's buffers, this interface's while it is served.
    void serve(short revents, bfdBatch& batch);

  private:
    using SessionPtr = std::shared_ptr<bfdPeerSession>;

    ifaceBFD(std::string ifName, const net::IP& local, unsigned deviceIndex, int pc,
             std::shared_ptr<bfdLoop> loop);

    // Under mu_: cancels the session and drops its address from the index unless a later
    // session with the same address owns it now.
    void retire(const SessionPtr& s);
    void wake();

    // The event loop's steps within serve.
    void receive(bfdBatch& batch);
    void handlePacket(bfdPeerSession& s, std::span<const uint8_t> b, int64_t now);
    // Logs and queues the route change the session's exchange calls for.
    void settle(bfdPeerSession& s, int64_t now);
    // Queues a route change after the ones decided before.
    void postRoutes(std::function<void()> change);
    void schedule(SessionPtr s);
    void tick(int64_t now, bfdBatch& batch);
    // Sends the packets of the first n sessions of batch.due.
    void send(size_t n, bfdBatch& batch);
    void checkTimeout(bfdPeerSession& s, int64_t now);

    const std::string ifName_;
    const net::IP localIP_;
    const unsigned deviceIndex_;
    int pc_;
    std::shared_ptr<bfdLoop> loop_;  // until stop

    std::mutex mu_;  // guards the members up to stopping_
    std::map<std::string, SessionPtr> sessions_;
    // Received packets are dispatched by source address in network byte order.
    std::unordered_map<uint32_t, SessionPtr> remoteIndex_;
    std::vector<SessionPtr> pending_;  // started, not yet scheduled by the loop
    bool stopping_ = false;

    // Event loop thread only: a min-heap by next send of every scheduled session (the time kept
    // in the entry, so that ordering touches no session), and the end of the socket's pause
    // after a drain.
    struct Scheduled {
        int64_t tick;
        SessionPtr s;
    };
    std::vector<Scheduled> heap_;

    int64_t recvPausedUntil_ = 0;
    runtime::WorkQueue routes_{1};
};

}  // namespace vantra::bfd
