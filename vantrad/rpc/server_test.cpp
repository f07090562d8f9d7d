#include "rpc/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "specs/json.h"
#include "store/init.h"

namespace vantra::rpc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/rpc-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

int dial(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        int code = errno;
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

// Reads up to a newline or the end of the stream, for at most 5 s.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || ::recv(fd, &c, 1, 0) != 1) break;
        line += c;
    }
    return line;
}

class Connection {
  public:
    explicit Connection(const std::string& path) : fd_(dial(path)) { EXPECT_GE(fd_, 0); }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Sends one request line and returns the response line without its newline.
    std::string call(const std::string& request) {
        std::string line = request + "\n";
        EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
        std::string answer = readLine(fd_);
        if (!answer.empty()) answer.pop_back();
        return answer;
    }

  private:
    int fd_;
};

class RpcServer : public testing::Test {
  protected:
    void SetUp() override {
        auto [handles, err] = store::InitAll();
        ASSERT_FALSE(err);
        h = handles;
        path = dir.path() + "/run/sub/vantra.sock";
    }
    void TearDown() override {
        cancel();
        EXPECT_TRUE(tasks.Wait(5s).empty());
    }
    std::shared_ptr<Server> start(std::function<void()> hook = nullptr,
                                  std::function<Json()> bfdStatus = nullptr) {
        auto s = std::make_shared<Server>();
        s->Path = path;
        s->Runtime = h.Runtime;
        s->Desired = h.Desired;
        s->Running = h.Running;
        s->Observed = h.Observed;
        s->OnRuntimeUpdated = std::move(hook);
        s->BFDStatus = std::move(bfdStatus);
        auto err = s->Start(ctx, tasks);
        EXPECT_FALSE(err) << err.message();
        return s;
    }

    TempDir dir;
    std::string path;
    store::Handles h;
    std::pair<runtime::Context, runtime::CancelFunc> root =
        runtime::WithCancel(runtime::Background());
    runtime::Context& ctx = root.first;
    runtime::CancelFunc& cancel = root.second;
    runtime::TaskGroup tasks;
};

TEST_F(RpcServer, RuntimeGetAnswersTheConfigAndItsGeneration) {
    auto [cfg, err] = h.Runtime.Update([](store::RuntimeConfig& c) {
        c.SioURL = "https://203.0.113.1:8443/x";
        c.MacID = "02:52:58:35:00:01";
        c.TenantID = "t1";
        c.TLSSkipVerify = true;
        return orso::Error();
    });
    ASSERT_FALSE(err);
    start();
    Connection conn(path);
    EXPECT_EQ(
        conn.call(R"({"spec":"vantra.rpc.v1","id":7,"method":"runtime.get"})"),
        R"({"spec":"vantra.rpc.v1","id":7,"result":{"config":{"sio_url":"https://203.0.113.1:8443/x","mac_id":"02:52:58:35:00:01","tenant_id":"t1","tls_skip_verify":true,"gen":1,"updated_at":")" +
            orso::format_rfc3339nano(cfg.UpdatedAt) + R"("},"gen":1}})");
}

TEST_F(RpcServer, RuntimeUpdatedCallsTheHookEachTime) {
    std::atomic<int> bumps{0};
    start([&] { ++bumps; });
    Connection conn(path);
    EXPECT_EQ(conn.call(R"({"id":1,"method":"runtime.updated","params":{"x":1}})"),
              R"({"spec":"vantra.rpc.v1","id":1,"result":{"ok":true}})");
    EXPECT_EQ(conn.call(R"({"method":"runtime.updated"})"),
              R"({"spec":"vantra.rpc.v1","result":{"ok":true}})");
    EXPECT_EQ(bumps, 2);
}

TEST_F(RpcServer, RuntimeUpdatedWithoutHookIsNotAvailable) {
    start();
    Connection conn(path);
    EXPECT_EQ(
        conn.call(R"({"id":"u","method":"runtime.updated"})"),
        R"({"spec":"vantra.rpc.v1","id":"u","error":{"Code":"NOT_AVAILABLE","Message":"runtime update handler not set"}})");
}

TEST_F(RpcServer, StateGetAnswersDesiredAndRunning) {
    specs::InterfaceSpec wg;
    wg.Name = "wg0";
    wg.PrivateKey = "key";
    wg.ListenPort = 51820;
    auto [desired, err] = h.Desired.Update([&](store::DesiredState& d) {
        d.Gen = 4;
        d.UpdatedAt = orso::Time(orso::SysTime(1700000000123456789ns), 0s);
        d.Networks.Interfaces["wg0"] = wg;
        return orso::Error();
    });
    ASSERT_FALSE(err) << err.message();
    start();
    Connection conn(path);
    EXPECT_EQ(
        conn.call(R"({"id":2,"method":"state.get"})"),
        R"({"spec":"vantra.rpc.v1","id":2,"result":{"desired":{"gen":4,"networks":)" +
            specs::Json(desired.Networks).dump() +
            R"(,"updated_at":"2023-11-14T22:13:20.123456789Z"},"running":{"gen":0,"networks":{"interfaces":{}},"updated_at":"0001-01-01T00:00:00Z"}}})");
}

TEST_F(RpcServer, StateGetWithoutStoresIsNotAvailable) {
    h.Running = store::Handle<store::RunningState>();
    start();
    Connection conn(path);
    EXPECT_EQ(
        conn.call(R"({"id":3,"method":"state.get"})"),
        R"({"spec":"vantra.rpc.v1","id":3,"error":{"Code":"NOT_AVAILABLE","Message":"desired/running stores not initialized"}})");
}

TEST_F(RpcServer, HealthGetAnswersObservedAndBFD) {
    store::ObservedInterface wg;
    wg.IfName = "wg0";
    wg.SourceInterface = "wan";
    wg.TableID = 138;
    wg.LinkUp = wg.WGHealthy = true;
    wg.LastProbe = orso::Time(orso::SysTime(1700000000000000000ns), 0s);
    wg.LastError = "bfd down peers; routes suppressed";
    auto [observed, err] = h.Observed.Update([&](store::ObservedState& o) {
        o.Interfaces["wg0"] = wg;
        return orso::Error();
    });
    ASSERT_FALSE(err);
    start(nullptr,
          [] { return Json::parse(R"({"wg0":{"hub":{"remote":"10.9.0.2","state":"down"}}})"); });
    Connection conn(path);
    EXPECT_EQ(
        conn.call(R"({"id":5,"method":"health.get"})"),
        R"({"spec":"vantra.rpc.v1","id":5,"result":{"bfd":{"wg0":{"hub":{"remote":"10.9.0.2","state":"down"}}},"observed":{"gen":1,"updated_at":")" +
            orso::format_rfc3339nano(observed.UpdatedAt) +
            R"(","interfaces":{"wg0":{"if_name":"wg0","source_if":"wan","table_id":138,"link_up":true,"wg_healthy":true,"rule_ok":false,"default_route_ok":false,"peer_routes_ok":false,"firewall_ok":false,"last_probe":"2023-11-14T22:13:20Z","last_error":"bfd down peers; routes suppressed"}}}}})");
}

TEST_F(RpcServer, HealthGetWithoutBFDShowsNoSessions) {
    start();
    Connection conn(path);
    EXPECT_EQ(
        conn.call(R"({"id":6,"method":"health.get"})"),
        R"({"spec":"vantra.rpc.v1","id":6,"result":{"bfd":{},"observed":{"gen":0,"updated_at":"0001-01-01T00:00:00Z","interfaces":{}}}})");
}

TEST_F(RpcServer, HealthGetWithoutObservedStoreIsNotAvailable) {
    h.Observed = store::Handle<store::ObservedState>();
    start();
    Connection conn(path);
    EXPECT_EQ(
        conn.call(R"({"id":7,"method":"health.get"})"),
        R"({"spec":"vantra.rpc.v1","id":7,"error":{"Code":"NOT_AVAILABLE","Message":"observed store not initialized"}})");
}

TEST_F(RpcServer, OneConnectionServesRequestAfterRequest) {
    start();
    Connection conn(path);
    EXPECT_EQ(
        conn.call(R"({"spec":"vantra.rpc.v1","id":"a","method":"nope"})"),
        R"({"spec":"vantra.rpc.v1","id":"a","error":{"Code":"NO_METHOD","Message":"unknown method"}})");
    EXPECT_EQ(conn.call("not json"),
              R"({"spec":"vantra.rpc.v1","error":{"Code":"BAD_JSON","Message":"invalid json"}})");
    EXPECT_EQ(conn.call(R"({"id":1,"method":"runtime.get"})")
                  .rfind(R"({"spec":"vantra.rpc.v1","id":1,"result":{"config":{"sio_url":"")", 0),
              0u);
}

TEST_F(RpcServer, SocketIsPrivateInACreatedDirectory) {
    mode_t mask = ::umask(022);
    start();
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir.path() + "/run/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(RpcServer, StaleFileAtThePathIsReplaced) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "left over";
    start();
    Connection conn(path);
    EXPECT_NE(conn.call(R"({"method":"runtime.get"})").find("result"), std::string::npos);
}

TEST_F(RpcServer, CancellingClosesTheListenerAndRemovesTheSocket) {
    start();
    Connection before(path);
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(dial(path), -1);
    // A connection accepted before is served on.
    EXPECT_NE(before.call(R"({"id":5,"method":"runtime.updated"})").find("NOT_AVAILABLE"),
              std::string::npos);
}

TEST_F(RpcServer, CloseWakesTheAcceptTask) {
    auto server = start();
    EXPECT_FALSE(server->Close());
    EXPECT_FALSE(server->Close());
    EXPECT_FALSE(fs::exists(path));
    // The accept task has ended; the closer still waits for the context.
    EXPECT_EQ(tasks.Wait(1s), std::vector<std::string>{"rpc closer"});
}

TEST_F(RpcServer, ListenFailureIsReported) {
    std::ofstream(dir.path() + "/file") << "x";
    path = dir.path() + "/file/vantra.sock";
    auto s = std::make_shared<Server>();
    s->Path = path;
    auto err = s->Start(ctx, tasks);
    EXPECT_EQ(err.message(), "listen: listen unix " + path + ": bind: not a directory");
    EXPECT_TRUE(err.is_errno(ENOTDIR));
}

// A client that runs as nobody, with the socket open to everyone so that only the peer check
// stands in its way: the connection is closed without a byte.
TEST_F(RpcServer, UnprivilegedPeerIsClosedWithoutAByte) {
    start();
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir.path() + "/run").c_str(), 0755);
    ::chmod((dir.path() + "/run/sub").c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
        int fd = dial(path);
        if (fd < 0) ::_exit(11);
        const char request[] = "{\"method\":\"runtime.get\"}\n";
        ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) ::_exit(12);
        char c;
        // The end of the stream, or a reset because the request was left unread.
        ::_exit(::recv(fd, &c, 1, 0) > 0 ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The server goes on serving others.
    Connection conn(path);
    EXPECT_NE(conn.call(R"({"method":"runtime.get"})").find("result"), std::string::npos);
}

TEST(AllowPeer, OwnUserIsAllowed) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(11);
        ::_exit(allowPeer(fds[0]) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(AllowPeer, UnreadableCredentialsAreRefused) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(allowPeer(fd));
    ::close(fd);
}

TEST(SocketPath, EnvironmentOverridesUnlessEmpty) {
    ::unsetenv("VANTRA_SOCK");
    EXPECT_EQ(socketPath(), "/var/run/vantra.sock");
    ::setenv("VANTRA_SOCK", "", 1);
    EXPECT_EQ(socketPath(), "/var/run/vantra.sock");
    ::setenv("VANTRA_SOCK", "/tmp/other.sock", 1);
    EXPECT_EQ(socketPath(), "/tmp/other.sock");
    ::unsetenv("VANTRA_SOCK");
}

}  // namespace
}  // namespace vantra::rpc
