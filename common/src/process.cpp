#include "orso/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace orso {

namespace {

// Descriptors for the child's standard input, output and error; -1 keeps ours.
using Streams = std::array<int, 3>;
constexpr Streams kInherit{-1, -1, -1};

// What follows runs in the child between fork and exec, where another thread of ours may have
// held a lock at the fork: async-signal-safe calls only (no allocation, no stdio).

// "17" -> 17; anything but digits ("." and "..") -> -1.
int parseFd(const char* name) {
    if (*name == '\0') return -1;
    int fd = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') return -1;
        fd = fd * 10 + (*name - '0');
    }
    return fd;
}

// Closes every descriptor from 3 up except keep: with close_range, or, on kernels before 5.9,
// going through /proc/self/fd. 0, or the errno when neither works.
int closeDescriptorsFrom3(int keep) {
#ifdef SYS_close_range
    const unsigned above = static_cast<unsigned>(keep) + 1;
    if ((keep == 3 || syscall(SYS_close_range, 3u, static_cast<unsigned>(keep) - 1, 0u) == 0) &&
        syscall(SYS_close_range, above, ~0u, 0u) == 0)
        return 0;
#endif
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    // Records of the kernel's struct linux_dirent64: reclen at byte 16, the name from byte 19.
    alignas(8) char buf[2048];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n < 0) {
            int err = errno;
            close(dir);
            return err;
        }
        if (n == 0) break;
        for (long at = 0; at < n;) {
            std::uint16_t reclen;
            std::memcpy(&reclen, buf + at + 16, sizeof reclen);
            int fd = parseFd(buf + at + 19);
            if (fd > 2 && fd != dir && fd != keep) close(fd);
            at += reclen;
        }
    }
    close(dir);
    return 0;
}

[[noreturn]] void execChild(char* const argv[], const Streams& streams, const sigset_t& mask,
                            int report) {
    // A signal arriving before the exec must not run our handlers in the child (ours would tell
    // the parent's signal relay about it): back to the defaults, then the mask as it was.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN &&
            sa.sa_handler != SIG_DFL) {
            sa.sa_handler = SIG_DFL;
            sa.sa_flags = 0;
            sigaction(sig, &sa, nullptr);
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    int err = 0;
    for (int i = 0; i < 3 && err == 0; ++i)
        if (streams[i] >= 0 && dup2(streams[i], i) < 0) err = errno;
    if (err == 0) err = closeDescriptorsFrom3(report);
    if (err == 0) {
        execvp(argv[0], argv);
        err = errno;
    }
    ssize_t n = write(report, &err, sizeof err);
    (void)n;  // the parent reads a short report as a failure to start
    _exit(127);
}

// Starts argv with the given standard streams and no other descriptor of ours; the errno when it
// could not be started (the child then has been reaped), or 0 with pid set. Returns once the
// program runs, as posix_spawn does.
int spawn(const std::vector<std::string>& argv, const Streams& streams, pid_t& pid) {
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child tells why it could not exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    std::fflush(stdout);
    std::fflush(stderr);
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    pid = fork();
    if (pid == 0) execChild(args.data(), streams, mask, report[1]);
    int forkErr = errno;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return forkErr;
    }
    int childErr = 0;
    ssize_t n;
    while ((n = read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n != sizeof childErr) return 0;  // closed by the exec
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childErr;
}

RunResult wait_for(pid_t pid) {
    RunResult r;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            r.spawn_error = errno;
            return r;
        }
    }
    if (WIFEXITED(wstatus)) {
        r.exited = true;
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.status = WTERMSIG(wstatus);
    }
    return r;
}

}  // namespace

int start_program(const std::vector<std::string>& argv, pid_t& pid) {
    return spawn(argv, kInherit, pid);
}

RunResult run_program(const std::vector<std::string>& argv) {
    pid_t pid = 0;
    if (int err = spawn(argv, kInherit, pid)) return RunResult{.spawn_error = err};
    return wait_for(pid);
}

RunResult run_program_to(const std::vector<std::string>& argv, int output_fd) {
    pid_t pid = 0;
    if (int err = spawn(argv, {-1, output_fd, output_fd}, pid)) return RunResult{.spawn_error = err};
    return wait_for(pid);
}

RunResult run_program(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return RunResult{.spawn_error = errno};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        close(null);
        return RunResult{.spawn_error = err};
    }
    pid_t pid = 0;
    int err = spawn(argv, {null, fds[1], fds[1]}, pid);
    close(null);
    // Only the child's descriptors 1 and 2 write to the pipe from here on (both ends are
    // close-on-exec), so reading ends when the program has gone.
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        return RunResult{.spawn_error = err};
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    return wait_for(pid);
}

}  // namespace orso
