/*
 * Tests the bridge Client against a FakeBridge that listens on a unix socket in a fresh temporary
 * directory. Each test hands serve an answer function and then calls Call. The server thread reads
 * the one request line, publishes it through a promise, and then writes the answer. The tests
 * check the request's exact JSON text and how answers are decoded into a Named through Into or
 * kept raw with Output. They also check how deadlines, a missing socket, a canceled context and
 * bad arguments fail, and with which messages.
 */
#include "bridge/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace vantra::bridge {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;

struct Named {
    std::string name;
};

// Into(out) decodes through this function; a result without "name" makes at fail.
void from_json(const Json& j, Named& n) {
    j.at("name").get_to(n.name);
}

void writeText(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL makes a peer that already closed return an error instead of raising SIGPIPE
        // in the test process. The loop covers partial sends, such as the 100000-character answer
        // going out in pieces.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        // On error or a zero-length send it stops quietly; the test sees the outcome through the
        // client's result.
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// A bridge on a real unix socket that serves one connection at a time: it reads the request
// line, then answers as the test says.
class FakeBridge {
  public:
    FakeBridge() {
        char tmpl[] = "/tmp/bridge-test-XXXXXX";
        // mkdtemp fills in the XXXXXX of the local array in place, and dir_ keeps a copy of the
        // result.
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/bridge.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // strcpy fits because the path is /tmp/bridge-test-XXXXXX/bridge.sock, well under the size
        // of sun_path.
        std::strcpy(addr.sun_path, path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~FakeBridge() {
        // The server thread is joined before the listening socket closes. A bridge whose serve was
        // never called has no thread to join.
        if (server_.joinable()) server_.join();
        ::close(fd_);
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return path_; }

    // Serves the next connection with answer(fd) after reading its request line.
    void serve(std::function<void(int)> answer) {
        // Call serve at most once per FakeBridge: assigning to a joinable std::thread ends the
        // program, and the promise can be set only once.
        server_ = std::thread([this, answer = std::move(answer)] {
            int conn = ::accept(fd_, nullptr, nullptr);
            std::string line;
            char c;
            // Reads one byte at a time so nothing past the newline is consumed; it also stops when
            // the client closes.
            while (::recv(conn, &c, 1, 0) == 1) {
                line += c;
                if (c == '\n') break;
            }
            // The line is published before answering, so request() returns even while answer is
            // still blocked, as silence is.
            request_.set_value(line);
            answer(conn);
            ::close(conn);
        });
    }
    // Blocks until the request line is read. It may be called only once, because a second
    // get_future on the same promise throws.
    std::string request() { return request_.get_future().get(); }

  private:
    std::string dir_, path_;
    int fd_ = -1;
    std::thread server_;
    std::promise<std::string> request_;
};

// Answers with text and closes.
std::function<void(int)> reply(std::string text) {
    // text is captured by value because the function runs on the server thread after reply has
    // returned.
    return [text](int fd) { writeText(fd, text); };
}

// Answers nothing until the client gives up.
void silence(int fd) {
    char c;
    // recv returns 0 once the client gives up and closes, which ends the loop and lets the server
    // close its end.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
}

TEST(Client, NewClientDefaults) {
    Client c = NewClient("");
    EXPECT_EQ(c.SocketPath, "/var/run/ubus-rpc-bridge.sock");
    EXPECT_EQ(c.DialTimeout, 3s);
    EXPECT_EQ(c.ReadTimeout, 5s);
    EXPECT_EQ(NewClient("/x.sock").SocketPath, "/x.sock");
}

TEST(Client, SendsOneRequestLineAndDecodesTheResult) {
    FakeBridge bridge;
    bridge.serve(reply(R"({"id":1,"result":{"name":"globals"},"error":null})"
                       "\n"));
    Named out;
    auto [resp, err] = NewClient(bridge.path())
                           .Call(runtime::Background(), "uci", "get",
                                 Json{{"config", "vantrad"}, {"section", "globals"}}, Into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(
        bridge.request(),
        R"({"id":1,"object":"uci","method":"get","params":{"config":"vantrad","section":"globals"}})"
        "\n");
    EXPECT_EQ(out.name, "globals");
    EXPECT_EQ(resp.Result, R"({"name":"globals"})");
    // Error keeps the member's raw JSON text, here "null", rather than leaving it empty.
    EXPECT_EQ(resp.Error, "null");
}

TEST(Client, ParamsDefaultToAnEmptyObject) {
    FakeBridge bridge;
    bridge.serve(reply("{\"result\":{}}\n"));
    auto [resp, err] =
        NewClient(bridge.path())
            .Call(runtime::Background(), "network.interface.wan", "status", std::nullopt, Output());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(bridge.request(),
              R"({"id":1,"object":"network.interface.wan","method":"status","params":{}})"
              "\n");
    EXPECT_EQ(resp.Raw, "{\"result\":{}}");
}

TEST(Client, BareObjectIsDecodedAsAWhole) {
    FakeBridge bridge;
    bridge.serve(reply("{\"name\":\"bare\"}\n"));
    Named out;
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, Into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.name, "bare");
}

TEST(Client, BridgeErrorFailsTheCall) {
    FakeBridge bridge;
    bridge.serve(reply("{\"id\":1,\"result\":null,\"error\":4}\n"));
    Named out{"untouched"};
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "uci", "get", std::nullopt, Into(out));
    // On a bridge error, out stays untouched, but Raw still holds the whole answer.
    EXPECT_EQ(err.message(), "ubus error: 4");
    EXPECT_EQ(resp.Raw, "{\"id\":1,\"result\":null,\"error\":4}");
    EXPECT_EQ(out.name, "untouched");
}

TEST(Client, AnswerWithoutNewlineEndsAtTheClose) {
    FakeBridge bridge;
    bridge.serve(reply(R"({"result":{"name":"closed"}})"));
    Named out;
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, Into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.name, "closed");
}

TEST(Client, OnlyTheFirstLineIsRead) {
    FakeBridge bridge;
    // The second line is never decoded; the client reads only the first.
    bridge.serve(reply("{\"result\":{\"name\":\"first\"}}\n{\"result\":{\"name\":\"second\"}}\n"));
    Named out;
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, Into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.name, "first");
}

TEST(Client, LongAnswerSpansManyReads) {
    std::string name(100000, 'n');
    FakeBridge bridge;
    bridge.serve(reply("{\"result\":{\"name\":\"" + name + "\"}}\n"));
    Named out;
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, Into(out));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.name, name);
}

TEST(Client, NothingReceived) {
    FakeBridge bridge;
    // The connection closes without sending a byte.
    bridge.serve(reply(""));
    auto [resp, err] =
        NewClient(bridge.path()).Call(runtime::Background(), "o", "m", std::nullopt, Output());
    EXPECT_EQ(err.message(), "empty response from ubus");
}

TEST(Client, SilentBridgeFailsAtTheContextsDeadline) {
    FakeBridge bridge;
    bridge.serve(silence);
    // The 300ms deadline is far below the default 5s ReadTimeout, so a call that takes less than
    // 2s shows the context's deadline was used.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 300ms);
    auto start = Clock::now();
    auto [resp, err] = NewClient(bridge.path()).Call(ctx, "o", "m", std::nullopt, Output());
    auto took = Clock::now() - start;
    cancel();
    EXPECT_EQ(err.message(), "read response: i/o timeout");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(resp.Raw.empty());
}

TEST(Client, SilentBridgeFailsAfterTheReadTimeoutWithoutContextDeadline) {
    FakeBridge bridge;
    bridge.serve(silence);
    Client client = NewClient(bridge.path());
    // Background has no deadline, so the 200ms ReadTimeout is the only limit.
    client.ReadTimeout = 200ms;
    auto start = Clock::now();
    auto [resp, err] = client.Call(runtime::Background(), "o", "m", std::nullopt, Output());
    auto took = Clock::now() - start;
    EXPECT_EQ(err.message(), "read response: i/o timeout");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
}

TEST(Client, MissingSocketFailsAtOnce) {
    // The pid makes the name unique to this run; no socket is ever created at that path.
    std::string path = "/tmp/bridge-test-missing-" + std::to_string(::getpid()) + ".sock";
    auto start = Clock::now();
    auto [resp, err] =
        NewClient(path).Call(runtime::Background(), "o", "m", std::nullopt, Output());
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(err.message(),
              "dial ubus socket: dial unix " + path + ": connect: no such file or directory");
    // is_errno shows the underlying connect error is kept beneath the message.
    EXPECT_TRUE(err.is_errno(ENOENT));
}

TEST(Client, EndedContextDoesNotDial) {
    // serve is never called. The canceled context fails the call before any dial, so no connection
    // reaches the listener.
    FakeBridge bridge;
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    cancel();
    auto [resp, err] = NewClient(bridge.path()).Call(ctx, "o", "m", std::nullopt, Output());
    EXPECT_EQ(err.message(), "dial ubus socket: context canceled");
}

TEST(Client, ArgumentsAreCheckedBeforeDialling) {
    // The socket path does not exist, so argument errors show up first; a dial would have failed
    // with a different message.
    Client client = NewClient("/nonexistent/bridge.sock");
    EXPECT_EQ(client.Call(runtime::Background(), "", "m", std::nullopt, Output()).second.message(),
              "object required");
    EXPECT_EQ(client.Call(runtime::Background(), "o", "", std::nullopt, Output()).second.message(),
              "method required");
    // JSON text must be UTF-8.
    auto [resp, err] =
        client.Call(runtime::Background(), "o", "m", Json{{"bad", "\xff"}}, Output());
    // "\xff" is not valid UTF-8, so serializing the request fails. rfind with position 0 checks
    // that the message starts with the prefix.
    EXPECT_EQ(err.message().rfind("marshal request: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace vantra::bridge
