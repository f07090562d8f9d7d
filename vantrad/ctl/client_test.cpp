/*
 * Tests call() against OneAnswer, a real Unix socket server on a thread that accepts one
 * connection, records the request up to its newline and replies with fixed bytes. The cases cover
 * a result, a daemon error mapped into Reply::Error, each kind of unusable answer and a socket
 * path that does not exist; every failure message must start with the socket path.
 */
#include "client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vantra::ctl {
namespace {

// A one-shot server on a fresh socket path: takes one connection, reads the request line and
// answers with the given bytes (then closes).
class OneAnswer {
  public:
    explicit OneAnswer(std::string answer) {
        // mkdtemp rewrites the XXXXXX in place, so each server gets its own directory and a socket
        // path short enough for sun_path.
        char dir[] = "/tmp/vantractl-test-XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/vantra.sock";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        // The answer is moved into the thread; reading stops at the first newline or at end of
        // input, so request_ holds the line without its newline.
        thread_ = std::thread([this, answer = std::move(answer)] {
            int c = ::accept(fd_, nullptr, nullptr);
            // accept fails once the destructor shuts the listening socket down, for a server
            // nobody connected to.
            if (c < 0) return;
            char ch;
            while (::read(c, &ch, 1) == 1 && ch != '\n') request_ += ch;
            (void)!::write(c, answer.data(), answer.size());
            ::close(c);
        });
    }
    ~OneAnswer() {
        ::shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
        // request() may already have joined the thread, and a thread can be joined only once.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }
    // The request line; waits for the server to have answered.
    std::string request() {
        // Joining waits until the answer was written; since it can happen only once, request() is
        // read once per server.
        thread_.join();
        return request_;
    }

  private:
    std::string dir_, path_, request_;
    int fd_ = -1;
    std::thread thread_;
};

TEST(Call, ResultOrTheDaemonsError) {
    {
        OneAnswer server(R"({"spec":"vantra.rpc.v1","id":1,"result":{"ok":true}})"
                         "\n");
        auto reply = call(server.path(), "runtime.updated");
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->Result, rpc::Json::parse(R"({"ok":true})"));
        EXPECT_FALSE(reply->Error);
        EXPECT_EQ(server.request(),
                  R"({"spec":"vantra.rpc.v1","id":1,"method":"runtime.updated"})");
    }
    {
        OneAnswer server(R"({"spec":"vantra.rpc.v1","id":1,"error":{"Code":"NOT_AVAILABLE",)"
                         R"("Message":"observed store not initialized"}})"
                         "\n");
        auto reply = call(server.path(), "health.get");
        ASSERT_TRUE(reply) << reply.error().message();
        ASSERT_TRUE(reply->Error);
        EXPECT_EQ(reply->Error->Code, "NOT_AVAILABLE");
        EXPECT_EQ(reply->Error->Message, "observed store not initialized");
    }
}

// An empty answer and one cut off before its newline both end in a closed connection; hello fails
// to parse, and only the prefix is checked because the parser's own text follows it; a wrong id, a
// missing result and a non-object error are all refused.
TEST(Call, NoUsableAnswerIsAnErrorNamingTheSocket) {
    const struct {
        const char* answer;
        const char* error;  // after "PATH: "
    } cases[] = {
        {"", "connection closed without an answer"},
        {R"({"spec":"vantra.rpc.v1","id":1,"result":{})", "connection closed without an answer"},
        {"hello\n", "not an answer: "},
        {R"({"spec":"vantra.rpc.v1","id":2,"result":{}})"
         "\n",
         "not an answer to the request"},
        {R"({"spec":"vantra.rpc.v1","id":1})"
         "\n",
         "not an answer to the request"},
        {R"({"spec":"vantra.rpc.v1","id":1,"error":"no"})"
         "\n",
         "not an answer to the request"},
    };
    for (const auto& c : cases) {
        OneAnswer server(c.answer);
        const orso::Error err = call(server.path(), "state.get").error();
        ASSERT_TRUE(err) << c.answer;
        EXPECT_TRUE(err.message().starts_with(server.path() + ": " + c.error))
            << c.answer << " -> " << err.message();
    }
}

TEST(Call, NoSocket) {
    // The directory does not exist, so connect fails and call() puts the path in front of the
    // message.
    const orso::Error err = call("/tmp/vantractl-test-absent/vantra.sock", "runtime.get").error();
    EXPECT_EQ(err.message(),
              "/tmp/vantractl-test-absent/vantra.sock: connect: no such file or directory");
}

}  // namespace
}  // namespace vantra::ctl
