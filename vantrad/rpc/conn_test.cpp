#include "rpc/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace vantra::rpc {
namespace {

// Both ends of a connected unix stream socket pair.
struct SocketPair {
    int ours = -1, theirs = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    void closeTheirs() {
        ::close(theirs);
        theirs = -1;
    }
};

void writeAllTo(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Writes data from a task of its own (it may be larger than the socket buffer), then closes.
std::vector<std::string> readAllLines(const std::string& data) {
    SocketPair pair;
    std::thread writer([&] {
        writeAllTo(pair.theirs, data);
        ::shutdown(pair.theirs, SHUT_WR);
    });
    std::vector<std::string> lines;
    lineReader reader(pair.ours);
    while (auto line = reader.next()) lines.push_back(*line);
    writer.join();
    return lines;
}

TEST(LineReader, SplitsAtNewlinesAndDropsCarriageReturns) {
    EXPECT_EQ(readAllLines("a\r\nb\n\nlast\r"), (std::vector<std::string>{"a", "b", "", "last"}));
    EXPECT_EQ(readAllLines("one\n"), (std::vector<std::string>{"one"}));
    EXPECT_EQ(readAllLines(""), std::vector<std::string>{});
    EXPECT_EQ(readAllLines("x\ry\n"), (std::vector<std::string>{"x\ry"}));
}

TEST(LineReader, LongestLineFillsTheWholeBufferWithItsNewline) {
    std::string longest(maxLineBuffer - 1, 'x');
    auto lines = readAllLines("short\n" + longest + "\nafter\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], longest);
    EXPECT_EQ(lines[2], "after");
}

TEST(LineReader, LongerLineEndsTheInput) {
    std::string tooLong(maxLineBuffer, 'x');
    EXPECT_EQ(readAllLines("short\n" + tooLong + "\nafter\n"), std::vector<std::string>{"short"});
    // Also as a last line without newline.
    EXPECT_EQ(readAllLines("short\n" + tooLong), std::vector<std::string>{"short"});
}

TEST(ServeConn, AnswersEachLineInOrderAndKeepsGoingAfterBadJson) {
    SocketPair pair;
    router methods = {{"ping", [] { return Outcome{Json{{"pong", true}}, std::nullopt}; }}};
    std::thread server([&] { serveConn(pair.ours, methods); });
    writeAllTo(pair.theirs,
               "{\"id\":1,\"method\":\"ping\"}\nnot json\n{\"id\":2,\"method\":\"ping\"}");
    ::shutdown(pair.theirs, SHUT_WR);
    server.join();
    std::string answers;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(pair.theirs, buf, sizeof buf, MSG_DONTWAIT)) > 0) answers.append(buf, n);
    EXPECT_EQ(answers,
              "{\"spec\":\"vantra.rpc.v1\",\"id\":1,\"result\":{\"pong\":true}}\n"
              "{\"spec\":\"vantra.rpc.v1\",\"error\":{\"Code\":\"BAD_JSON\",\"Message\":\"invalid "
              "json\"}}\n"
              "{\"spec\":\"vantra.rpc.v1\",\"id\":2,\"result\":{\"pong\":true}}\n");
}

}  // namespace
}  // namespace vantra::rpc
