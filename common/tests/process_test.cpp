/*
 * Tests the orso process helpers. run_program collects output or inherits the streams,
 * run_program_to writes to a descriptor, and start_program starts a child without waiting. Checks
 * cover exit status versus signal, spawn errors, and reaping of a failed child. The
 * StartedPrograms tests list /proc/self/fd inside each started child and require that only the
 * standard streams arrive, even with extra inheritable descriptors open. The second variant
 * repeats this in a forked child where a seccomp filter makes close_range fail with ENOSYS.
 */
#include "orso/process.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

namespace {

TEST(RunProgram, CollectsBothStreamsAndTheStatus) {
    // The preset text checks that output is replaced rather than appended to.
    std::string output = "stale";
    orso::RunResult r =
        orso::run_program({"sh", "-c", "echo out; echo err >&2; read x || exit 3"}, output);
    EXPECT_EQ(r.spawn_error, 0);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);  // standard input is empty
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(output, "out\nerr\n");
}

TEST(RunProgram, WritesBothStreamsToTheDescriptorWithoutWaitingForItsChildren) {
    char path[] = "/tmp/run_program_to_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The background sleep keeps the descriptor open: only the program itself is waited for.
    const auto started = std::chrono::steady_clock::now();
    orso::RunResult r = orso::run_program_to({"sh", "-c", "echo out; echo err >&2; sleep 5 & exit 4"}, fd);
    const auto took = std::chrono::steady_clock::now() - started;
    close(fd);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 4);
    // Well under the background sleep's 5 s, which shows that only the shell itself was waited
    // for.
    EXPECT_LT(took, std::chrono::seconds(4));
    std::ifstream file(path);
    std::stringstream written;
    written << file.rdbuf();
    EXPECT_EQ(written.str(), "out\nerr\n");
    unlink(path);
}

TEST(RunProgram, SignalAndMissingProgram) {
    std::string output;
    orso::RunResult killed = orso::run_program({"sh", "-c", "kill -TERM $$"}, output);
    EXPECT_FALSE(killed.exited);
    // When a signal ends the child, exited is false and status holds the signal number, not an
    // exit code.
    EXPECT_EQ(killed.status, SIGTERM);

    orso::RunResult missing = orso::run_program({"/nonexistent/program"}, output);
    EXPECT_EQ(missing.spawn_error, ENOENT);
    // An empty argument list is refused with EINVAL, and a call without an output string inherits
    // our streams.
    EXPECT_EQ(orso::run_program({}, output).spawn_error, EINVAL);
    EXPECT_EQ(orso::run_program({"true"}).status, 0);

    pid_t pid = 123;
    EXPECT_EQ(orso::start_program({"/nonexistent/program"}, pid), ENOENT);
    // ECHILD here means no child is left to reap, so start_program waited for the child that
    // failed to exec.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the failed child was reaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST(StartProgram, RunsWithoutWaiting) {
    pid_t pid = 0;
    ASSERT_EQ(orso::start_program({"sleep", "30"}, pid), 0);
    // WNOHANG returns 0 while the child is still running.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still running";
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// Descriptors of ours that no child may get: a socket, a pipe and a file, none close-on-exec,
// the file also far above the others.
class Inheritable {
  public:
    Inheritable() {
        // The pipe fills slots 1 and 2. Slot 3 is duplicated to 700 to test closing far above the
        // low range; if open failed, dup2 of -1 also yields -1 and ready() fails.
        fds_ = {socket(AF_INET, SOCK_STREAM, 0), -1, -1, open("/proc/self/exe", O_RDONLY)};
        if (pipe(&fds_[1]) != 0) fds_[1] = fds_[2] = -1;
        fds_.push_back(dup2(fds_[3], 700));
    }
    ~Inheritable() {
        for (int fd : fds_) close(fd);
    }
    // All opened, none close-on-exec.
    bool ready() const {
        for (int fd : fds_)
            if (fd < 0 || fcntl(fd, F_GETFD) != 0) return false;
        return true;
    }

  private:
    std::vector<int> fds_;
};

// The descriptor numbers in an `ls -l /proc/self/fd` listing, without the one ls reads the
// directory through.
std::set<int> descriptorsIn(const std::string& listing) {
    // Matches the "N -> target" tail of each ls -l line. The entry whose target is /proc/<pid>/fd
    // is ls's own handle on the directory and is skipped.
    static const std::regex entry(R"( (\d+) -> (.*)$)");
    std::set<int> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, entry)) continue;
        if (std::regex_match(m[2].str(), std::regex(R"(/proc/\d+/fd)"))) continue;
        out.insert(std::stoi(m[1]));
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Our standard streams that are open: what an inheriting child starts with.
std::set<int> ourStandardStreams() {
    std::set<int> out;
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) out.insert(fd);
    return out;
}

// Each way of starting a program: the listing of the descriptors it started with, and those it
// should have started with.
struct Way {
    const char* name;
    std::function<std::string()> listing;
    std::set<int> expected;
};

// The pid in the file name keeps concurrent test processes apart.
std::vector<Way> ways() {
    static const std::string file = "/tmp/orso-process-test-fds." + std::to_string(getpid());
    // The shell only redirects its output to the file and becomes ls.
    static const std::vector<std::string> toFile{"sh", "-c", "exec ls -l /proc/self/fd > \"$0\"",
                                                 file};
    return {
        {"run_program collecting the output",
         [] {
             std::string out;
             return orso::run_program({"ls", "-l", "/proc/self/fd"}, out).ok() ? out : "failed";
         },
         {0, 1, 2}},
        {"run_program inheriting the streams",
         [] {
             orso::RunResult r = orso::run_program(toFile);
             std::string text = r.ok() ? readFile(file) : "failed";
             unlink(file.c_str());
             return text;
         },
         ourStandardStreams()},
        {"start_program",
         [] {
             pid_t pid = 0;
             int status = 0;
             if (orso::start_program(toFile, pid) != 0 || waitpid(pid, &status, 0) != pid ||
                 status != 0)
                 return std::string("failed");
             std::string text = readFile(file);
             unlink(file.c_str());
             return text;
         },
         ourStandardStreams()},
    };
}

TEST(StartedPrograms, GetOnlyTheStandardStreams) {
    Inheritable extra;
    ASSERT_TRUE(extra.ready());
    for (const Way& way : ways()) {
        const std::string listing = way.listing();
        EXPECT_EQ(descriptorsIn(listing), way.expected) << way.name << ":\n" << listing;
    }
}

// close_range fails with ENOSYS from now on in this process and its children, as on kernels
// before 5.9; false when that cannot be arranged here.
bool withoutCloseRange() {
    // Loads the syscall number. For close_range it returns the error ENOSYS; every other call is
    // allowed.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter. The final close_range
    // call confirms that the filter is active.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
           syscall(SYS_close_range, ~0u, ~0u, 0u) < 0 && errno == ENOSYS;
}

TEST(StartedPrograms, GetOnlyTheStandardStreamsWithoutCloseRange) {
    Inheritable extra;
    ASSERT_TRUE(extra.ready());
    // Forked because a seccomp filter cannot be removed and would stay for the rest of the test
    // process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit status 2 means no filter could be installed, and the parent skips the test on it.
        // Status 1 means some listing differed.
        if (!withoutCloseRange()) _exit(2);
        int failed = 0;
        for (const Way& way : ways()) {
            const std::string listing = way.listing();
            if (descriptorsIn(listing) == way.expected) continue;
            // The child's listings are printed, since EXPECT results in the child never reach the
            // parent's test report.
            std::fprintf(stderr, "%s:\n%s", way.name, listing.c_str());
            failed = 1;
        }
        // _exit keeps the child from running gtest's and the library's exit handlers.
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the listings are above";
}

}  // namespace
