/*
 * Starts test servers as node child processes and reaches them over loopback. NodeProgram forks
 * node with its stdout on a pipe and blocks until the first output line arrives. DevController and
 * ScriptedServer read their ports from that line. TestCa runs the openssl command to make a CA and
 * a signed server certificate, which DevControllerOptions can pass to the controller so it serves
 * wss. DevController::Call sends one HTTP/1.1 request per connection to the control port.
 */
#include "socketio_client/testing/devcontroller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "orso/process.h"

namespace vantra::socketio_client::testing {
namespace {

using namespace std::chrono_literals;

// Throws with the first two arguments in the message, so every argv given here must have at least
// two entries.
void Run(const std::vector<std::string>& argv) {
    if (!orso::run_program(argv).ok())
        throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
}

std::string JoinSans(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
    std::string sans;
    for (const auto& name : dns) sans += (sans.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : ips) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
    return sans;
}

// Reads one line from `fd` within `timeout`.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
    // Bytes are read one at a time so nothing past the newline is taken from the pipe. The time
    // left is recomputed before each poll, so the whole line shares one deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char c = 0;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // An expired deadline, a poll timeout and a poll error all throw, with whatever part of
        // the line has arrived.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("dev controller did not get ready: " + line);
        }
        // End of file here means the child closed stdout or exited before finishing its line.
        if (read(fd, &c, 1) != 1) throw std::runtime_error("dev controller ended: " + line);
        if (c == '\n') return line;
        line += c;
    }
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
    // mkdtemp overwrites the trailing XXXXXX in place, so pattern names the created directory
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "sio-ca-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const auto ext = dir_ + "/server.ext";
    // The extension file is applied only when the server certificate is signed below. It gives the
    // certificate its names and limits it to server authentication.
    std::ofstream(ext) << "subjectAltName=" << JoinSans(dns_names, ips) << "\n"
                       << "extendedKeyUsage=serverAuth\n";
    // Each key is a fresh P-256 EC key written unencrypted (-nodes).
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    auto ca = std::vector<std::string>{"openssl", "req", "-x509", "-days", "2"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    ca.insert(ca.end(), {"-keyout", dir_ + "/ca.key", "-out", caFile(), "-subj",
                         "/CN=socketio test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // The self-signed CA comes first, because the signing step needs ca.key and ca.pem. Both
    // certificates are valid for two days.
    Run(ca);
    auto csr = std::vector<std::string>{"openssl", "req", "-new"};
    csr.insert(csr.end(), ec_key.begin(), ec_key.end());
    csr.insert(csr.end(),
               {"-keyout", keyFile(), "-out", dir_ + "/server.csr", "-subj", "/CN=server"});
    Run(csr);
    Run({"openssl", "x509", "-req", "-in", dir_ + "/server.csr", "-CA", caFile(), "-CAkey",
         dir_ + "/ca.key", "-set_serial", "2", "-days", "2", "-extfile", ext, "-out", certFile()});
}

// Errors are swallowed so the destructor never throws.
TestCa::~TestCa() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

NodeProgram::NodeProgram(std::vector<std::string> args) {
    args.insert(args.begin(), "node");
    int out[2];
    // O_CLOEXEC keeps the pipe out of other programs; dup2 gives the duplicate on STDOUT no
    // close-on-exec flag, so node keeps its write end.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Taken before fork so the child can tell whether its parent has already gone.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The kernel kills the child when the parent dies. The getppid check covers a parent that
        // died before prctl ran, when that signal would never come.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        dup2(out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips atexit handlers and flushing of stdio buffers copied from the parent; 127
        // marks a failed exec.
        _exit(127);
    }
    // Closing the parent's copy of the write end lets a read see end of file once node exits.
    close(out[1]);
    stdout_fd_ = out[0];
    // The destructor does not run when a constructor throws, so the child is stopped here before
    // the exception is rethrown.
    try {
        ready_line_ = ReadLine(stdout_fd_, 15s);
    } catch (...) {
        Terminate();
        throw;
    }
}

NodeProgram::~NodeProgram() {
    Terminate();
}

// Sends SIGTERM and polls every 20 ms for up to 5 s, then sends SIGKILL and waits, so the child is
// reaped either way. Resetting both fields to -1 makes a second call do nothing.
void NodeProgram::Terminate() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
}

namespace {

// Builds the controller.js command line from the options. Each allowed pair becomes "--allow
// tenant/mac".
std::vector<std::string> ServerArgs(const DevControllerOptions& options) {
    std::vector<std::string> args = {
        std::string(ORSO_SOURCE_DIR) + "/devcontroller/controller.js",
        "--sio-version",
        std::to_string(options.sio_version),
        "--ping-interval",
        std::to_string(options.ping_interval_ms),
        "--ping-timeout",
        std::to_string(options.ping_timeout_ms)};
    if (options.tls) {
        args.insert(args.end(),
                    {"--tls-cert", options.tls->certFile(), "--tls-key", options.tls->keyFile()});
    }
    for (const auto& [tenant, mac] : options.allowed) {
        args.insert(args.end(), {"--allow", tenant + "/" + mac});
    }
    return args;
}

}  // namespace

// program_ is constructed before the body runs, so node has started and its ready line has been
// read by then.
DevController::DevController(const DevControllerOptions& options)
    : program_(ServerArgs(options)), tls_(options.tls != nullptr) {
    std::smatch m;
    static const std::regex ready(R"(sio=wss?://[^ ]*:(\d+) control=http://[^ ]*:(\d+))");
    if (!std::regex_search(program_.readyLine(), m, ready)) {
        throw std::runtime_error("unexpected: " + program_.readyLine());
    }
    sio_port_ = std::stoi(m[1]);
    control_port_ = std::stoi(m[2]);
}

std::string DevController::url(const std::string& host) const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(sio_port_);
}

HttpReply DevController::Call(const std::string& method, const std::string& path,
                              const Json& body) const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("control API unreachable");
    }
    // A discarded Json sends no body, with Content-Length 0.
    const auto text = body.is_discarded() ? "" : body.dump();
    const auto request = method + " " + path + " HTTP/1.1\r\nHost: control\r\n" +
                         "Content-Type: application/json\r\nConnection: close\r\n" +
                         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of SIGPIPE.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    // The request asks for Connection: close, so the reply is read until the server closes rather
    // than by Content-Length.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    close(fd);
    const auto head_end = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
        throw std::runtime_error("bad control API reply: " + reply);
    }
    HttpReply r;
    // The three status digits follow "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::stoi(reply.substr(9, 3));
    // Exceptions are off here, so a body that is not JSON becomes a discarded Json instead of
    // throwing.
    r.body = Json::parse(reply.substr(head_end + 4), nullptr, false);
    return r;
}

Json DevController::LogSince(long since) const {
    return Call("GET", "/log?since=" + std::to_string(since)).body["entries"];
}

ScriptedServer::ScriptedServer(const std::string& open,
                               const std::vector<std::string>& after_connect)
    : program_({std::string(ORSO_SOURCE_DIR) + "/vantrad/socketio_client/testing/scripted_server.js",
                Json{{"open", open}, {"after_connect", after_connect}}.dump()}) {
    const auto& line = program_.readyLine();
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("unexpected: " + line);
    url_ = "ws://127.0.0.1:" + line.substr(10);
}

}  // namespace vantra::socketio_client::testing
