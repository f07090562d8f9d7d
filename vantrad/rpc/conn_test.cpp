/*
 * Tests of conn over a non-blocking unix socket pair: a writer thread feeds the peer end and shuts
 * its output, while the test drives nextLine, receive and drained as the event loop would, polling
 * for input in between. Flush tests check that a large answer goes out in parts as the peer reads,
 * each part updating lastProgress, and that sending to a closed peer reports failure.
 */
#include "rpc/conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantra::rpc {
namespace {

using runtime::Clock;

// Both ends of a connected unix stream socket pair; ours is non-blocking and owned by a conn.
struct SocketPair {
    int theirs = -1;
    std::unique_ptr<conn> ours;
    SocketPair() {
        int fds[2];
        // conn needs its own end non-blocking, and writeAllTo polls before each send on the other
        // end.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        ours = std::make_unique<conn>(fds[0], 1, Clock::now());
        theirs = fds[1];
    }
    ~SocketPair() {
        if (theirs >= 0) ::close(theirs);
    }
};

void writeAllTo(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // poll waits up to 5 s for room; its result is ignored, and a send that gets EAGAIN loops
        // back to poll again.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 5000);
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) continue;
        // Zero or another error ends the write early; the reader then sees end of input after what
        // got through.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

struct Received {
    std::vector<std::string> lines;
    bool refused = false;  // receive gave up on the connection
};

// Writes data from a thread of its own (it may be larger than the socket buffer), then ends
// its output; takes every line the conn gives.
Received receiveAll(const std::string& data) {
    SocketPair pair;
    std::thread writer([&] {
        writeAllTo(pair.theirs, data);
        ::shutdown(pair.theirs, SHUT_WR);
    });
    Received got;
    std::vector<char> scratch(64 * 1024);
    for (;;) {
        while (auto line = pair.ours->nextLine()) got.lines.push_back(*line);
        // drained is checked only after nextLine has none, since eof_ can be set while lines are
        // still buffered.
        if (pair.ours->drained()) break;
        pollfd p{pair.ours->fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            ADD_FAILURE() << "no input for 5 s";
            break;
        }
        // A false receive means refused: here, a buffer that filled with no newline.
        if (!pair.ours->receive(scratch)) {
            got.refused = true;
            break;
        }
    }
    writer.join();
    return got;
}

TEST(Conn, SplitsLinesAtNewlinesAndDropsCarriageReturns) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\r\nb\n\nlast\r", {"a", "b", "", "last"}},
        {"one\n", {"one"}},
        {"", {}},
        {"x\ry\n", {"x\ry"}},
    };
    for (const Case& c : cases) {
        Received got = receiveAll(c.input);
        EXPECT_EQ(got.lines, c.lines) << c.input;
        EXPECT_FALSE(got.refused) << c.input;
    }
}

TEST(Conn, LineBoundIncludesTheNewline) {
    // maxLineBuffer - 1 bytes plus the newline fill the buffer exactly: 4194303 x's and one
    // newline make 4194304, which still fits.
    std::string longest(maxLineBuffer - 1, 'x');
    Received fits = receiveAll("short\n" + longest + "\nafter\n");
    ASSERT_EQ(fits.lines.size(), 3u);
    EXPECT_EQ(fits.lines[1], longest);
    EXPECT_EQ(fits.lines[2], "after");
    EXPECT_FALSE(fits.refused);

    std::string tooLong(maxLineBuffer, 'x');
    for (const std::string& tail : {std::string("\nafter\n"), std::string()}) {
        // With the newline one byte past the bound, the buffer fills with no newline and receive
        // refuses, whether more input follows or the input ends there.
        Received got = receiveAll("short\n" + tooLong + tail);
        EXPECT_EQ(got.lines, std::vector<std::string>{"short"});
        EXPECT_TRUE(got.refused);
    }
}

// An answer larger than the socket takes at once goes out in parts as the peer reads, each part
// counting as progress.
TEST(Conn, FlushSendsWhatTheSocketTakesAndResumes) {
    SocketPair pair;
    // 4 MiB is more than the socket takes at once, so the first flush leaves part unsent and
    // sending() stays true.
    std::string answer(4 * 1024 * 1024, 'a');
    answer.back() = '\n';
    pair.ours->queue(answer);
    Clock::time_point first = Clock::now();
    ASSERT_TRUE(pair.ours->flush(first));
    EXPECT_TRUE(pair.ours->sending());
    EXPECT_EQ(pair.ours->lastProgress, first);

    std::string got;
    std::vector<char> buf(64 * 1024);
    while (got.size() < answer.size()) {
        ssize_t n = ::recv(pair.theirs, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
        // Each flush after the peer reads moves on and stamps lastProgress with the new time; it
        // returns true on EAGAIN too.
        ASSERT_TRUE(pair.ours->flush(Clock::now()));
    }
    EXPECT_FALSE(pair.ours->sending());
    EXPECT_GT(pair.ours->lastProgress, first);
    EXPECT_EQ(got, answer);
}

TEST(Conn, FlushToAClosedPeerFails) {
    SocketPair pair;
    ::close(pair.theirs);
    pair.theirs = -1;
    pair.ours->queue("{}\n");
    // send to a closed peer fails with EPIPE (MSG_NOSIGNAL keeps SIGPIPE away), which is neither
    // EAGAIN nor EWOULDBLOCK, so flush returns false.
    EXPECT_FALSE(pair.ours->flush(Clock::now()));
}

}  // namespace
}  // namespace vantra::rpc
