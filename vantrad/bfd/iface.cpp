#include "iface.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "port.h"
#include "orso/log.h"

namespace vantra::bfd {

orso::Result<std::shared_ptr<ifaceBFD>> ifaceBFD::open(const std::string& ifName,
                                                       const net::IP& local) {
    std::string address = hostPort(local);
    int pc = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (pc < 0)
        return orso::errorf("listen %s: %w", address,
                            orso::errorf("socket: %w", orso::Error::from_errno(errno)));
    // Without the device (not created yet, or renamed) the address alone still serves.
    unsigned deviceIndex = 0;
    if (setsockopt(pc, SOL_SOCKET, SO_BINDTODEVICE, ifName.c_str(),
                   static_cast<socklen_t>(ifName.size())) == 0) {
        deviceIndex = if_nametoindex(ifName.c_str());
    }
    sockaddr_in sa = sockAddr(local);
    if (bind(pc, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        close(pc);
        return orso::errorf("listen %s: %w", address,
                            orso::errorf("bind: %w", orso::Error::from_errno(e)));
    }
    auto loop = bfdLoop::forThisNamespace();
    if (!loop) {
        close(pc);
        return orso::errorf("listen %s: %w", address, loop.error());
    }
    return std::shared_ptr<ifaceBFD>(
        new ifaceBFD(ifName, local, deviceIndex, pc, *std::move(loop)));
}

ifaceBFD::ifaceBFD(std::string ifName, const net::IP& local, unsigned deviceIndex, int pc,
                   std::shared_ptr<bfdLoop> loop)
    : ifName_(std::move(ifName)),
      localIP_(local),
      deviceIndex_(deviceIndex),
      pc_(pc),
      loop_(std::move(loop)) {
    loop_->add(this);
}

ifaceBFD::~ifaceBFD() {
    stop();
}

bool ifaceBFD::upsertSession(const std::string& key, const specs::NetworkPeerSpec& peer,
                             const net::IP& remote, int32_t metric) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        std::shared_ptr<BfdFsm> continued;
        auto it = sessions_.find(key);
        if (it != sessions_.end()) {
            const SessionPtr& old = it->second;
            if (old->remoteIP == remote && old->peer.allowedIPs == peer.AllowedIPs &&
                old->metric == metric)
                return false;
            // Kept, the old session would go on probing the old address and restore the old
            // allowed IPs, so a peer whose routes it withdrew would never come back. Towards the
            // same address the exchange goes on: a fresh one would tell the peer we went down.
            orso::logf("bfd stop: %s|%s", ifName_, key);
            if (old->remoteIP == remote) continued = old->fsm;
            retire(old);
        }
        SessionPtr s = newBfdPeerSession({key, peer.AllowedIPs}, remote, metric, {});
        s->start(std::move(continued));
        sessions_[key] = s;
        SessionPtr& owner = remoteIndex_[addrKey(remote)];
        if (owner) owner->shadowed = true;
        owner = s;
        pending_.push_back(std::move(s));
        // Under the lock: stop lets go of the loop only after taking it.
        wake();
    }
    return true;
}

void ifaceBFD::stopMissing(const std::set<std::string>& wanted) {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        orso::logf("bfd stop stale: %s|%s", ifName_, it->first);
        retire(it->second);
        it = sessions_.erase(it);
    }
}

void ifaceBFD::stop() {
    {
        std::lock_guard lock(mu_);
        if (!stopping_) {
            stopping_ = true;
            for (const auto& [key, s] : sessions_) {
                orso::logf("bfd stop: %s|%s", ifName_, key);
                s->stop();
            }
            sessions_.clear();
            remoteIndex_.clear();
        }
    }
    std::shared_ptr<bfdLoop> loop;
    {
        std::lock_guard lock(mu_);
        loop = std::move(loop_);
    }
    if (loop) loop->remove(this);
    heap_.clear();  // the loop no longer touches it
    routes_.Stop();
    // Closed only once the loop has let go of it, so no send ever meets a closed socket.
    if (pc_ >= 0) close(pc_);
    pc_ = -1;
}

void ifaceBFD::retire(const SessionPtr& s) {
    s->stop();
    auto it = remoteIndex_.find(addrKey(s->remoteIP));
    if (it != remoteIndex_.end() && it->second == s) remoteIndex_.erase(it);
}

void ifaceBFD::wake() {
    if (loop_) loop_->wake();
}

bool ifaceBFD::isPeerUp(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    return it == sessions_.end() || it->second->isUp();
}

bool ifaceBFD::hasDown() {
    std::lock_guard lock(mu_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const auto& kv) { return !kv.second->isUp(); });
}

std::map<std::string, SessionStatus> ifaceBFD::status() {
    std::lock_guard lock(mu_);
    std::map<std::string, SessionStatus> out;
    // Sessions keep monotonic times; the wall clock of now, less the time since, is what a
    // person can read.
    const auto wallNow = std::chrono::system_clock::now();
    const int64_t monoNowNs = monoNow();
    for (const auto& [key, s] : sessions_) {
        auto since = std::chrono::time_point_cast<std::chrono::nanoseconds>(wallNow) -
                     std::chrono::nanoseconds(monoNowNs - s->changedAt.load());
        out[key] = {s->remoteIP.String(), s->isUp(), orso::Time(since, {})};
    }
    return out;
}

}  // namespace vantra::bfd
