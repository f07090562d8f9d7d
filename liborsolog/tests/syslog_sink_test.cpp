// The syslog sink, checked against a real /dev/log socket in a private mount namespace.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "test_support.h"

namespace {

// Gives the child its own /dev (a tmpfs, invisible to the host) with a datagram socket bound at
// /dev/log, and returns the socket; exits the child as skipped when that is not permitted.
int private_dev_log() {
    if (geteuid() != 0) _exit(kSkipExit);
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno == EPERM) _exit(kSkipExit);
        ADD_FAILURE() << "unshare: " << strerror(errno);
        return -1;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        ADD_FAILURE() << "mount: " << strerror(errno);
        return -1;
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "bind /dev/log: " << strerror(errno);
        return -1;
    }
    return sock;
}

struct Record {
    int priority;
    std::string tag_and_message;  // "ident[pid]: message"
};

// The one datagram the last log call must have sent, "<PRI>Mmm dd hh:mm:ss ident[pid]: msg".
Record next_record(int sock) {
    static char buf[8192];
    ssize_t n = recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (n < 0) {
        ADD_FAILURE() << "no datagram: " << strerror(errno);
        return {-1, ""};
    }
    buf[n] = '\0';
    int priority = -1, day, hour, minute, second, header = 0;
    char month[4];
    if (sscanf(buf, "<%d>%3s %2d %2d:%2d:%2d %n", &priority, month, &day, &hour, &minute, &second,
               &header) != 6 ||
        header == 0) {
        ADD_FAILURE() << "unexpected datagram: " << buf;
        return {-1, ""};
    }
    return {priority, std::string(buf + header, n - header)};
}

std::string tagged(const std::string& ident, const std::string& message) {
    return ident + "[" + std::to_string(getpid()) + "]: " + message;
}

TEST(LiborsologSyslog, PriorityFollowsLevelWithFacilityUser) {
    // Facility user is 1, so the priority value is 8 + severity.
    const std::pair<int, int> cases[] = {{ORSOLOG_ERROR, 11}, {ORSOLOG_FATAL, 10},
                                         {ORSOLOG_TRACE, 15}, {ORSOLOG_DEBUG, 15},
                                         {ORSOLOG_INFO, 14},  {ORSOLOG_WARN, 12}};
    in_fresh_process([&] {
        int sock = private_dev_log();
        ASSERT_GE(sock, 0);
        ASSERT_EQ(log_add_syslog(ORSOLOG_TRACE), 0);
        log_set_quiet(true);
        for (const auto& [level, priority] : cases) {
            // The message goes out as data: a % in it must survive unformatted.
            log_log(level, "s.c", 1, "level %s at 100%%d", log_level_string(level));
            Record r = next_record(sock);
            EXPECT_EQ(r.priority, priority) << log_level_string(level);
            EXPECT_EQ(r.tag_and_message,
                      tagged("orso-logger",
                             std::string("level ") + log_level_string(level) + " at 100%d"));
        }
        EXPECT_EQ(recv(sock, nullptr, 0, MSG_DONTWAIT), -1) << "more datagrams than messages";
    });
}

TEST(LiborsologSyslog, IdentIsCutTo63AndChangesWithTheNextMessage) {
    in_fresh_process([] {
        int sock = private_dev_log();
        ASSERT_GE(sock, 0);
        ASSERT_EQ(log_add_syslog(ORSOLOG_TRACE), 0);
        log_set_quiet(true);

        std::string long_name;
        for (int i = 0; long_name.size() < 100; ++i) long_name += static_cast<char>('a' + i % 26);
        log_set_ident(long_name.c_str());
        log_log(ORSOLOG_INFO, "i.c", 1, "first");
        EXPECT_EQ(next_record(sock).tag_and_message, tagged(long_name.substr(0, 63), "first"));

        log_set_ident("orso-agent");
        log_log(ORSOLOG_INFO, "i.c", 2, "second");
        EXPECT_EQ(next_record(sock).tag_and_message, tagged("orso-agent", "second"));

        log_set_ident(nullptr);
        log_set_ident("");
        log_log(ORSOLOG_INFO, "i.c", 3, "third");
        EXPECT_EQ(next_record(sock).tag_and_message, tagged("orso-agent", "third"));
    });
}

TEST(LiborsologSyslog, LongMessageIsCutTo1023Bytes) {
    in_fresh_process([] {
        int sock = private_dev_log();
        ASSERT_GE(sock, 0);
        ASSERT_EQ(log_add_syslog(ORSOLOG_TRACE), 0);
        log_set_quiet(true);
        std::string message;
        for (int i = 0; message.size() < 2000; ++i) message += static_cast<char>('0' + i % 10);
        log_log(ORSOLOG_ERROR, "m.c", 1, "%s", message.c_str());
        EXPECT_EQ(next_record(sock).tag_and_message,
                  tagged("orso-logger", message.substr(0, 1023)));
    });
}

}  // namespace
