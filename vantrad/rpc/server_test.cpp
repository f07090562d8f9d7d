/*
 * Exercises the RPC server end to end over a Unix socket. Each fixture test fills the stores from
 * store::InitAll, starts a Server on a path under a fresh temporary directory, and talks to it
 * through Connection, one JSON request line and one answer line at a time. Hooks passed to start
 * supply the runtime update handler and BFD status, and Gate can hold the server's worker inside
 * health.get so the loop can be watched on its own. Timing, descriptor and thread counts come from
 * /proc, and LimitedServer runs a server in a child process under a low descriptor limit.
 */
#include "rpc/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orso/format.h"
#include "orso/testing/sanitizers.h"
#include "specs/json.h"
#include "store/init.h"

namespace vantra::rpc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The id that forked children pass to both setgid and setuid before they act as a client.
constexpr uid_t nobody = 65534;

// Creates a unique directory from the mkdtemp pattern and deletes it, with everything in it, when
// destroyed, so each fixture and the limits test get socket and log paths of their own.
class TempDir {
  public:
    TempDir() {
        // mkdtemp rewrites the trailing X characters in place, so the pattern must be a writable
        // local array, not a string literal.
        char tmpl[] = "/tmp/rpc-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Connects a stream socket to the given path. On failure the descriptor is closed and errno is put
// back after close, so callers such as the cancellation test see -1 with the connect error intact.
// The zeroed address plus the size minus one given to strncpy keeps sun_path terminated.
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
    // One byte at a time, so nothing past the newline is consumed and the next call starts on the
    // next answer; a 5 s silence or the end of the stream ends the loop and returns what was read,
    // an empty string when nothing came.
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || ::recv(fd, &c, 1, 0) != 1) break;
        line += c;
    }
    return line;
}

// True when the server has closed its end within timeoutMs.
bool hungUp(int fd, int timeoutMs) {
    // poll reports POLLHUP whether asked or not; POLLRDHUP adds the case where only the server's
    // writing side is shut. A timeout of 0 checks the current state without waiting.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
}

// Owns one client descriptor; copying is deleted so it is closed exactly once, and a failed dial
// leaves -1, which the destructor skips.
class Connection {
  public:
    explicit Connection(const std::string& path) : fd_(dial(path)) { EXPECT_GE(fd_, 0); }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }
    void send(const std::string& data) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so
        // a server that hung up fails the expectation rather than killing the test process.
        EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(data.size()));
    }
    std::string readAnswer() { return readLine(fd_); }
    // Sends one request line and returns the response line without its newline.
    std::string call(const std::string& request) {
        std::string line = request + "\n";
        EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
        std::string answer = readLine(fd_);
        // An empty result, from a timeout or a closed connection, stays empty.
        if (!answer.empty()) answer.pop_back();
        return answer;
    }

  private:
    int fd_;
};

// A number field of /proc/PID/status ("self": this process), such as "Threads".
long statusField(const std::string& pid, const std::string& key) {
    // If the file can't be opened or the key is absent, nothing matches and -1 is returned; for
    // "Threads:\t5" stol skips the whitespace and gives 5.
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 is a prefix test; the appended colon keeps a longer key that starts
        // the same way from matching.
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// The processor time, user and system, that the process has used so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the command's closing parenthesis: field 3 (state) on; utime and stime are 14, 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Counting from 3 puts utime and stime at 14 and 15; with utime 200, stime 50 and 100 ticks
    // per second the result is 2.5 s.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The lines of a log file that contain text.
int countLines(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    int n = 0;
    // The bool adds 0 or 1, so each line counts once however often the text appears in it.
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

std::string request(int id, const std::string& method) {
    // The format has no quotes around %q, so %q must supply them for the method to form valid
    // JSON.
    return orso::format(R"({"id":%d,"method":%q})", id, method);
}

std::string answerPrefix(int id) {
    // Answers are checked with rfind(prefix, 0) == 0, a prefix test: spec, id and the start of a
    // result must match, and an error answer fails it.
    return orso::format(R"({"spec":"vantra.rpc.v1","id":%d,"result":)", id);
}

// Holds callers (health.get, through BFDStatus) until opened, as a lock held elsewhere would.
class Gate {
  public:
    // Counts the caller and wakes any entered() waiter before blocking, so a test learns the
    // worker is held; once open_ is set, later callers pass straight through.
    void pass() {
        std::unique_lock lock(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    bool entered(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        // True once any caller has reached pass, false if none did within the timeout.
        return cv_.wait_for(lock, timeout, [this] { return entered_ > 0; });
    }
    // Nothing closes the gate again; TearDown calls this so a held worker finishes before the
    // tasks are awaited.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

class RpcServer : public testing::Test {
  protected:
    void SetUp() override {
        auto handlesMade = store::InitAll();
        ASSERT_TRUE(handlesMade) << handlesMade.error().message();
        h = *handlesMade;
        // The two directories below the temporary one don't exist yet, so every started server has
        // to create them.
        path = dir.path() + "/run/sub/vantra.sock";
    }
    void TearDown() override {
        // Order matters: a worker still inside gate.pass would keep the task group from finishing
        // within the 5 s wait.
        gate.open();
        cancel();
        EXPECT_TRUE(tasks.Wait(5s).empty());
        ::close(logFd);
    }
    // Each call makes a new Server sharing the fixture's store handles, context, task group and
    // log. A null hook makes runtime.updated answer NOT_AVAILABLE; a null bfdStatus makes
    // health.get answer an empty bfd object.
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
        // Every log line starts with "[rpc] ", the prefix the countLines checks search for.
        s->Logger = orso::Logger(logFd, "[rpc] ");
        auto err = s->Start(ctx, tasks);
        EXPECT_FALSE(err) << err.message();
        return s;
    }

    TempDir dir;
    std::string path;
    std::string logPath = dir.path() + "/rpc.log";
    // Members are initialized in declaration order, so dir and logPath exist before this opens the
    // log inside the temporary directory.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    store::Handles h;
    // ctx and cancel below are references into this pair, so it must be declared before them.
    std::pair<runtime::Context, runtime::CancelFunc> root =
        runtime::WithCancel(runtime::Background());
    runtime::Context& ctx = root.first;
    runtime::CancelFunc& cancel = root.second;
    Gate gate;  // opened before the tasks are awaited
    runtime::TaskGroup tasks;
};

TEST_F(RpcServer, RuntimeGetAnswersTheConfigAndItsGeneration) {
    // One Update on fresh stores gives gen 1, which the answer shows inside config and beside it;
    // updated_at is read back from the returned config because the store sets it.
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
    // The params are ignored and the hook runs once per request; the second request has no id, so
    // neither has its answer.
    EXPECT_EQ(conn.call(R"({"id":1,"method":"runtime.updated","params":{"x":1}})"),
              R"({"spec":"vantra.rpc.v1","id":1,"result":{"ok":true}})");
    EXPECT_EQ(conn.call(R"({"method":"runtime.updated"})"),
              R"({"spec":"vantra.rpc.v1","result":{"ok":true}})");
    EXPECT_EQ(bumps, 2);
}

TEST_F(RpcServer, RuntimeUpdatedWithoutHookIsNotAvailable) {
    start();
    Connection conn(path);
    // A string id is echoed as given.
    EXPECT_EQ(
        conn.call(R"({"id":"u","method":"runtime.updated"})"),
        R"({"spec":"vantra.rpc.v1","id":"u","error":{"Code":"NOT_AVAILABLE","Message":"runtime update handler not set"}})");
}

TEST_F(RpcServer, StateGetAnswersDesiredAndRunning) {
    specs::InterfaceSpec wg;
    wg.Name = "wg0";
    wg.PrivateKey = "cHVawhQ8CD32IuZpe5LdvyO2HFkrwD2tIOJygkgyfMY=";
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
    // The running store was never updated, so it shows gen 0, no interfaces and the zero time.
    EXPECT_EQ(
        conn.call(R"({"id":2,"method":"state.get"})"),
        R"({"spec":"vantra.rpc.v1","id":2,"result":{"desired":{"gen":4,"networks":)" +
            specs::Json(desired.Networks).dump() +
            R"(,"updated_at":"2023-11-14T22:13:20.123456789Z"},"running":{"gen":0,"networks":{"interfaces":{}},"updated_at":"0001-01-01T00:00:00Z"}}})");
}

TEST_F(RpcServer, StateGetWithoutStoresIsNotAvailable) {
    // Replacing one handle with a default-constructed one is enough for state.get to refuse.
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
    // Interface fields left unset show as false, and the BFD sessions appear exactly as the hook
    // returned them.
    EXPECT_EQ(
        conn.call(R"({"id":5,"method":"health.get"})"),
        R"({"spec":"vantra.rpc.v1","id":5,"result":{"bfd":{"wg0":{"hub":{"remote":"10.9.0.2","state":"down"}}},"observed":{"gen":1,"updated_at":")" +
            orso::format_rfc3339nano(observed.UpdatedAt) +
            R"(","interfaces":{"wg0":{"if_name":"wg0","source_if":"wan","table_id":138,"link_up":true,"wg_healthy":true,"rule_ok":false,"default_route_ok":false,"peer_routes_ok":false,"firewall_ok":false,"last_probe":"2023-11-14T22:13:20Z","last_error":"bfd down peers; routes suppressed"}}}}})");
}

TEST_F(RpcServer, HealthGetWithoutBFDShowsNoSessions) {
    start();
    Connection conn(path);
    // Without a BFDStatus hook the bfd object is empty; the untouched observed store shows gen 0
    // and the zero time.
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
    // After an error the connection stays open; the invalid line gets an answer without an id,
    // since none could be read.
    EXPECT_EQ(conn.call("not json"),
              R"({"spec":"vantra.rpc.v1","error":{"Code":"BAD_JSON","Message":"invalid json"}})");
    // The fresh runtime config has an empty sio_url, which the prefix includes.
    EXPECT_EQ(conn.call(R"({"id":1,"method":"runtime.get"})")
                  .rfind(R"({"spec":"vantra.rpc.v1","id":1,"result":{"config":{"sio_url":"")", 0),
              0u);
}

TEST_F(RpcServer, SocketIsPrivateInACreatedDirectory) {
    // The mask applies to start alone and is restored after: under 022 the created directories
    // must be 0755, while the socket must still be 0600.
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
    // A regular file already at the path would make bind fail, so the server has to remove it
    // first.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "left over";
    start();
    Connection conn(path);
    EXPECT_NE(conn.call(R"({"method":"runtime.get"})").find("result"), std::string::npos);
}

TEST_F(RpcServer, CancellingClosesTheListenerTheConnectionsAndRemovesTheSocket) {
    start();
    Connection before(path);
    // One answered request shows the connection is being served before the cancel.
    EXPECT_NE(before.call(R"({"id":5,"method":"runtime.updated"})").find("NOT_AVAILABLE"),
              std::string::npos);
    // After cancel and the wait, the file is gone, a new dial fails and the old connection has
    // been hung up, checked without waiting.
    cancel();
    EXPECT_TRUE(tasks.Wait(5s).empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(dial(path), -1);
    EXPECT_TRUE(hungUp(before.fd(), 0));
}

TEST_F(RpcServer, CloseEndsTheLoopAndItsWorker) {
    auto server = start();
    // Close answers no error both times, and ends the tasks without the context being cancelled.
    EXPECT_FALSE(server->Close());
    EXPECT_FALSE(server->Close());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(tasks.Wait(5s).empty());
}

TEST_F(RpcServer, ListenFailureIsReported) {
    // A regular file where a directory is expected makes bind fail with ENOTDIR; the error keeps
    // errno, and its message names the step and the path.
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
    // The child's exit code tells where it stopped: 10 to 13 for each failing step, 0 only when
    // the server closed without answering.
    pid_t child = ::fork();
    if (child == 0) {
        // The group is set first, since after setuid the process could no longer change it.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
        int fd = dial(path);
        if (fd < 0) ::_exit(11);
        const char request[] = "{\"method\":\"runtime.get\"}\n";
        ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        // A connection that stays open and silent for 5 s ends the child with 12.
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

TEST_F(RpcServer, PipelinedRequestsAreAnsweredInOrderThenTheConnectionEnds) {
    start([] {});
    Connection conn(path);
    // Six requests in one write, the last without a newline; shutting the write side then gives
    // the server the end of the stream after them.
    conn.send(request(1, "state.get") + "\n" + request(2, "runtime.get") + "\nnot json\n" +
              request(4, "health.get") + "\n" + request(5, "runtime.updated") + "\n" +
              request(6, "nope"));
    ::shutdown(conn.fd(), SHUT_WR);
    std::vector<Json> ids;
    // Reads until readLine returns empty, at the end of the stream or after 5 s of silence; the
    // answer to "not json" has no id, so value falls back to a null Json.
    for (std::string line; !(line = conn.readAnswer()).empty();) {
        ids.push_back(Json::parse(line).value("id", Json()));
    }
    // All six are answered in the order sent, the unterminated last line included, and the server
    // then closes.
    EXPECT_EQ(ids, (std::vector<Json>{1, 2, nullptr, 4, 5, 6}));
    EXPECT_TRUE(hungUp(conn.fd(), 0));
}

// health.get and long lines are answered on the worker: while it waits, the loop answers on.
TEST_F(RpcServer, WorkDoneOnTheWorkerDoesNotHoldUpTheOthers) {
    // The BFD hook blocks in the gate, so health.get holds the worker until gate.open.
    start(nullptr, [this] {
        gate.pass();
        return Json::object();
    });
    Connection slow(path);
    slow.send(request(1, "health.get") + "\n");
    ASSERT_TRUE(gate.entered(5000ms));
    Connection longLine(path);
    // A params string of maxLoopLine bytes makes the line longer than maxLoopLine, so it is sent
    // to the worker and queues behind health.get.
    longLine.send(orso::format(R"({"id":2,"method":"runtime.get","params":%q})",
                               std::string(maxLoopLine, 'p')) +
                  "\n");
    Connection quick(path);
    auto asked = runtime::Clock::now();
    // Both quick answers must come within 2 s while the worker is held, so the loop answers them
    // itself.
    EXPECT_EQ(quick.call(request(3, "runtime.get")).rfind(answerPrefix(3), 0), 0u);
    EXPECT_EQ(
        quick.call(request(4, "runtime.updated")),
        R"({"spec":"vantra.rpc.v1","id":4,"error":{"Code":"NOT_AVAILABLE","Message":"runtime update handler not set"}})");
    EXPECT_LT(runtime::Clock::now() - asked, 2s);
    // The long line waits its turn behind health.get.
    pollfd p{longLine.fd(), POLLIN, 0};
    // Nothing readable within 200 ms: the long line is still waiting.
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    gate.open();
    // Once the gate opens, health.get is answered first and the long line after it.
    EXPECT_EQ(slow.readAnswer().rfind(answerPrefix(1), 0), 0u);
    EXPECT_EQ(longLine.readAnswer().rfind(answerPrefix(2), 0), 0u);
}

// With every connection waiting for an answer there is none to give up its place.
TEST_F(RpcServer, NewConnectionIsClosedAtOnceWhileEveryConnectionWaits) {
    start(nullptr, [this] {
        gate.pass();
        return Json::object();
    });
    std::vector<std::unique_ptr<Connection>> waiting;
    // maxConns connections each send health.get; one holds the worker at the gate and the rest
    // wait their turn.
    for (int i = 0; i < static_cast<int>(maxConns); ++i) {
        waiting.push_back(std::make_unique<Connection>(path));
        waiting.back()->send(request(i, "health.get") + "\n");
    }
    ASSERT_TRUE(gate.entered(5000ms));
    std::this_thread::sleep_for(500ms);  // the loop takes the other requests meanwhile
    Connection refused(path);
    // Since no waiting connection may be dropped, the extra one is closed within 2 s without an
    // answer, and the refusal is logged once.
    EXPECT_TRUE(hungUp(refused.fd(), 2000));
    EXPECT_EQ(refused.readAnswer(), "");
    EXPECT_EQ(countLines(logPath, "[rpc] too many connections (64): closed a new one"), 1);
    // Waiting for the worker is not idleness.
    std::this_thread::sleep_for(idleTimeout + 1s);
    gate.open();
    // Every held connection stayed open through more than idleTimeout and gets its own answer, id
    // i.
    for (int i = 0; i < static_cast<int>(maxConns); ++i) {
        EXPECT_EQ(waiting[i]->readAnswer().rfind(answerPrefix(i), 0), 0u) << i;
    }
}

TEST_F(RpcServer, ConnectionsWithoutProgressAreClosedAfterTheIdleTimeout) {
    start();
    // Each case leaves a connection making no progress in a different way; all must still be open
    // at idleTimeout - 2 s and closed by idleTimeout + 2 s.
    struct Case {
        std::string name;
        std::function<void(Connection&)> behave;
    };
    const Case cases[] = {
        {"sends nothing", [](Connection&) {}},
        {"sends part of a line", [](Connection& c) { c.send(R"({"id":1,"meth)"); }},
        {"was answered, then sends nothing",
         [](Connection& c) {
             EXPECT_EQ(c.call(request(1, "runtime.get")).rfind(answerPrefix(1), 0), 0u);
         }},
        {"does not read its answers",
         [](Connection& c) {
             // Requests until neither direction takes more: the server's answers fill what
             // the socket holds, and it stops reading.
             ::fcntl(c.fd(), F_SETFL, O_NONBLOCK);
             std::string line = request(1, "runtime.get") + "\n";
             // Non-blocking sends until the socket takes no more, twice with a pause between, so
             // the server can read again and fill its own side before the second round.
             for (int round = 0; round < 2; ++round) {
                 while (::send(c.fd(), line.data(), line.size(), MSG_NOSIGNAL) > 0) {
                 }
                 std::this_thread::sleep_for(100ms);
             }
         }},
    };
    std::vector<std::unique_ptr<Connection>> idle;
    for (const Case& c : cases) {
        idle.push_back(std::make_unique<Connection>(path));
        c.behave(*idle.back());
    }
    Connection active(path);
    // The active connection asks every second; time is measured from after the idle ones
    // were last heard from.
    auto askUntil = [&, started = runtime::Clock::now()](runtime::Clock::duration until) {
        // started is captured once when the lambda is made, so both calls measure from the same
        // moment and the second runs on to idleTimeout + 2 s.
        for (int id = 10; runtime::Clock::now() - started < until; ++id) {
            EXPECT_EQ(active.call(request(id, "runtime.get")).rfind(answerPrefix(id), 0), 0u);
            std::this_thread::sleep_for(1s);
        }
    };
    askUntil(idleTimeout - 2s);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_FALSE(hungUp(idle[i]->fd(), 0)) << cases[i].name;
    }
    askUntil(idleTimeout + 2s);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(hungUp(idle[i]->fd(), 0)) << cases[i].name;
    }
    // The connection asking every second is never counted as idle.
    EXPECT_FALSE(hungUp(active.fd(), 0));
}

// The bound itself, newline included, is tested with the conn; here the connection ends as
// soon as the bound is reached, long before the idle timeout, though the client stays.
TEST_F(RpcServer, RequestLineOverTheBoundEndsTheConnectionWithoutAnAnswer) {
    start();
    Connection conn(path);
    // maxLineBuffer bytes without a newline reach the bound; the connection must close within 2 s,
    // far inside idleTimeout.
    conn.send(std::string(maxLineBuffer, ' '));
    EXPECT_TRUE(hungUp(conn.fd(), 2000));
    EXPECT_EQ(conn.readAnswer(), "");
    Connection next(path);
    // A new connection is served normally afterwards.
    EXPECT_EQ(next.call(request(1, "runtime.get")).rfind(answerPrefix(1), 0), 0u);
}

// Idle connections beyond the bound neither delay a request nor cost a thread each: the
// longest idle ones make room for the new.
TEST_F(RpcServer, RequestIsAnsweredWhileMoreIdleConnectionsThanTheBoundAreHeld) {
    start();
    // The thread count taken before the connections must be unchanged after them, so no connection
    // gets a thread of its own.
    long threads = statusField("self", "Threads");
    // With maxConns at 64, as the logged message shows, this holds 256 idle connections.
    const size_t held = 4 * maxConns;
    std::vector<std::unique_ptr<Connection>> idle;
    for (size_t i = 0; i < held; ++i) idle.push_back(std::make_unique<Connection>(path));
    Connection conn(path);
    auto asked = runtime::Clock::now();
    EXPECT_EQ(conn.call(request(1, "runtime.get")).rfind(answerPrefix(1), 0), 0u);
    EXPECT_LT(runtime::Clock::now() - asked, 2s);
    EXPECT_EQ(statusField("self", "Threads"), threads);
    // Accepted in the order they came, the newest maxConns - 1 beside conn are still open.
    for (size_t i = 0; i < held; ++i) {
        // Worked through: held 256 and maxConns 64 give 256 - 63 = 193, so connections 0 to 192
        // are closed and 193 to 255, 63 of them, stay open beside conn.
        EXPECT_EQ(hungUp(idle[i]->fd(), 0), i < held - (maxConns - 1)) << i;
    }
    // One to three lines for 193 evictions: not every eviction gets a line of its own.
    int lines = countLines(logPath, "[rpc] too many connections (64): closed the longest idle one");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 3);
}

// A server in a child process with few descriptors. It writes a byte on events once it
// listens, and answers each command with a byte: 'f' takes every free descriptor (as other
// parts of the daemon could), 'r' gives them back. The end of the commands ends it.
class LimitedServer {
  public:
    static constexpr rlim_t descriptors = 40;  // fewer than maxConns

    // Both pipes are close-on-exec, and each side closes the ends it doesn't use, so the child
    // reads end of file on commands once the parent closes commands_.
    LimitedServer(const std::string& path, const std::string& logPath) {
        int commands[2], events[2];
        EXPECT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(events, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(120);  // never outlives a failed test for long
            ::close(commands[1]);
            ::close(events[0]);
            // serve never returns, so the child never runs the rest of the constructor or the
            // test.
            serve(path, logPath, commands[0], events[1]);
        }
        ::close(commands[0]);
        ::close(events[1]);
        commands_ = commands[1];
        events_ = events[0];
    }
    // Closing commands_ ends the child's command loop; only then does waitpid wait, and the child
    // must have exited with 0.
    ~LimitedServer() {
        ::close(commands_);
        ::close(events_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    pid_t pid() const { return pid_; }
    // The child's next event byte, or 0 after 5 s without one.
    char event() {
        pollfd p{events_, POLLIN, 0};
        char c = 0;
        // 0 marks a missing event; the child only writes 's' and the commands it echoes.
        if (::poll(&p, 1, 5000) != 1 || ::read(events_, &c, 1) != 1) return 0;
        return c;
    }
    // A command counts as done only once the child echoes it, so after 'f' returns true the
    // descriptors are already taken.
    bool command(char c) { return ::write(commands_, &c, 1) == 1 && event() == c; }

  private:
    [[noreturn]] static void serve(const std::string& path, const std::string& logPath,
                                   int commands, int events) {
        // Soft and hard limits are both lowered, so the child can't raise them again.
        rlimit limit{descriptors, descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
        int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        auto h = store::InitAll();
        if (!h) ::_exit(11);
        auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
        runtime::TaskGroup tasks;
        auto server = std::make_shared<Server>();
        server->Path = path;
        server->Runtime = h->Runtime;
        server->Logger = orso::Logger(logFd, "[rpc] ");
        // A failed store init or Start ends the child with 11 before 's' is written.
        if (server->Start(ctx, tasks)) ::_exit(11);
        (void)!::write(events, "s", 1);
        std::vector<int> taken;
        // Each command is echoed after it is carried out; read returning 0 once the parent closes
        // its end ends the loop.
        for (char c; ::read(commands, &c, 1) == 1; (void)!::write(events, &c, 1)) {
            if (c == 'f') {
                // Opens /dev/null until open fails, leaving no descriptor for accept; any other
                // byte closes all of them.
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                    taken.push_back(fd);
                }
            } else {
                for (int fd : taken) ::close(fd);
                taken.clear();
            }
        }
        cancel();
        ::_exit(tasks.Wait(5s).empty() ? 0 : 12);
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int events_ = -1;
};

// Counts the entries of /proc/PID/fd; the iterator's own descriptor belongs to this process, not
// the one counted.
size_t openDescriptors(pid_t pid) {
    auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

// At the descriptor limit a request is still answered, and failing accepts neither spin nor
// fill the log.
TEST(RpcServerLimits, AtTheDescriptorLimitRequestsAreAnsweredAndAcceptingPauses) {
#ifdef ORSO_TESTING_ASAN
    // UBSan's type checks open a pipe to probe memory and report false errors without one.
    GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
    TempDir dir;
    const std::string path = dir.path() + "/vantra.sock";
    const std::string logPath = dir.path() + "/rpc.log";
    const std::string acceptFailed = "[rpc] accept: too many open files";
    LimitedServer server(path, logPath);
    ASSERT_EQ(server.event(), 's');
    const std::string pid = std::to_string(server.pid());
    const long threads = statusField(pid, "Threads");
    // The count while only listening, used later to tell when every connection is closed on the
    // server's side.
    const size_t listening = openDescriptors(server.pid());

    {
        SCOPED_TRACE("descriptors held by idle connections");
        double cpu = cpuSeconds(server.pid());
        std::vector<std::unique_ptr<Connection>> idle;
        // 80 connections against a limit of 40, so accept fails while they are held.
        for (rlim_t i = 0; i < 2 * LimitedServer::descriptors; ++i) {
            idle.push_back(std::make_unique<Connection>(path));
        }
        Connection conn(path);
        auto asked = runtime::Clock::now();
        // The request is still answered within 2 s although the held connections exceed the limit.
        EXPECT_EQ(conn.call(request(1, "runtime.get")).rfind(answerPrefix(1), 0), 0u);
        EXPECT_LT(runtime::Clock::now() - asked, 2s);
        std::this_thread::sleep_for(1500ms);
        int lines = countLines(logPath, acceptFailed);
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 3);
        // Under 0.3 s of processor time across the 1.5 s pause shows failing accepts aren't
        // retried in a tight loop.
        EXPECT_LT(cpuSeconds(server.pid()) - cpu, 0.3);
        EXPECT_EQ(statusField(pid, "Threads"), threads);
    }

    {
        SCOPED_TRACE("descriptors held by the rest of the process");
        // The connections above are gone on the server's side too.
        for (int i = 0; i < 50 && openDescriptors(server.pid()) != listening; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(openDescriptors(server.pid()), listening);
        ASSERT_TRUE(server.command('f'));
        int before = countLines(logPath, acceptFailed);
        double cpu = cpuSeconds(server.pid());
        Connection conn(path);
        conn.send(request(2, "runtime.get") + "\n");
        std::this_thread::sleep_for(2s);
        pollfd p{conn.fd(), POLLIN, 0};
        // With every descriptor taken, the connection can't be accepted, so nothing is readable
        // after 2 s.
        EXPECT_EQ(::poll(&p, 1, 0), 0);  // not accepted yet
        int lines = countLines(logPath, acceptFailed) - before;
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 3);
        EXPECT_LT(cpuSeconds(server.pid()) - cpu, 0.3);
        EXPECT_EQ(statusField(pid, "Threads"), threads);

        ASSERT_TRUE(server.command('r'));
        auto freed = runtime::Clock::now();
        // After 'r' accepting resumes; the answer must come within maxAcceptPause plus 1 s.
        EXPECT_EQ(conn.readAnswer().rfind(answerPrefix(2), 0), 0u);
        // Within the longest pause.
        EXPECT_LT(runtime::Clock::now() - freed, maxAcceptPause + 1s);
    }
}

TEST(AllowPeer, OwnUserIsAllowed) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
        int fds[2];
        // Both ends belong to the same process, so the peer's uid is the caller's own and must be
        // allowed although it is not privileged.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(11);
        ::_exit(allowPeer(fds[0]) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(AllowPeer, UnreadableCredentialsAreRefused) {
    // /dev/null isn't a socket, so no peer credentials can be read and allowPeer refuses.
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
