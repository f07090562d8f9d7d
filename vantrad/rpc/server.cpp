#include "rpc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "orso/format.h"
#include "orso/log.h"

namespace vantra::rpc {

namespace {

// Creates dir and its missing parents with mode 0755; failures show when listening.
void mkdirAll(const std::string& dir) {
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        ::mkdir(dir.substr(0, end).c_str(), 0755);
        if (end == std::string::npos) return;
    }
}

std::string parentDir(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A listening unix stream socket bound at path, or the failing step's error.
orso::Result<int> listenUnix(const std::string& path) {
    auto fail = [&](const char* step, int code, int fd) {
        if (fd >= 0) ::close(fd);
        return orso::Result<int>(
            orso::errorf("listen unix %s: %s: %w", path, step, orso::Error::from_errno(code)));
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail("bind", ENAMETOOLONG, -1);
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket", errno, -1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        return fail("bind", errno, fd);
    }
    if (::listen(fd, SOMAXCONN) < 0) return fail("listen", errno, fd);
    return fd;
}

}  // namespace

bool allowPeer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred) {
        return false;
    }
    return cred.uid == 0 || cred.uid == ::geteuid();
}

orso::Error Server::Start(const runtime::Context& ctx, runtime::TaskGroup& tasks) {
    mkdirAll(parentDir(Path));
    ::unlink(Path.c_str());  // a socket left behind by an earlier run
    auto listening = listenUnix(Path);
    if (!listening) return orso::errorf("listen: %w", listening.error());
    const int fd = *listening;
    if (::chmod(Path.c_str(), 0600) < 0) {
        auto chmodErr = orso::errorf("chmod %s: %w", Path, orso::Error::from_errno(errno));
        ::close(fd);
        // The failed start leaves no socket behind either.
        ::unlink(Path.c_str());
        return chmodErr;
    }
    auto opened = EventLoop::open(fd, methods(), workerMethods(), Logger);
    if (!opened) {
        ::unlink(Path.c_str());
        return opened.error();
    }
    std::shared_ptr<EventLoop> loop = *opened;
    {
        std::lock_guard<std::mutex> lock(mu_);
        loop_ = loop;
    }
    Logger.logf("listening on %s", Path);

    // The methods use this server's fields: the tasks keep it.
    auto self = shared_from_this();
    orso::Error goErr = tasks.Go("rpc loop", [self, loop] { loop->run(); });
    if (!goErr) goErr = tasks.Go("rpc worker", [self, loop] { loop->work(); });
    if (goErr) {
        static_cast<void>(Close());  // the start's own error is the one to report
        return goErr;
    }
    runtime::OnCancel(ctx, [self] {
        if (orso::Error closeErr = self->Close()) orso::logf("rpc close: %v", closeErr);
    });
    return {};
}

orso::Error Server::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !loop_) return {};
    closed_ = true;
    // The loop closes the listener itself: closing it here could hand its number to another
    // file while the loop still polls it.
    loop_->stop();
    ::unlink(Path.c_str());
    return {};
}

orso::Result<std::shared_ptr<Server>> StartWithContext(
    const runtime::Context& ctx, runtime::TaskGroup& tasks,
    store::Handle<store::RuntimeConfig> runtime, store::Handle<store::DesiredState> desired,
    store::Handle<store::RunningState> running, store::Handle<store::ObservedState> observed,
    std::function<void()> onRuntimeUpdated, std::function<Json()> bfdStatus) {
    auto server = std::make_shared<Server>();
    server->Path = socketPath();
    server->Runtime = std::move(runtime);
    server->Desired = std::move(desired);
    server->Running = std::move(running);
    server->Observed = std::move(observed);
    server->OnRuntimeUpdated = std::move(onRuntimeUpdated);
    server->BFDStatus = std::move(bfdStatus);
    if (auto err = server->Start(ctx, tasks)) return err;
    return server;
}

}  // namespace vantra::rpc
