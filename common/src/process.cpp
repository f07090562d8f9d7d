#include "orso/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace orso {

namespace {

// Starts argv with the given file actions (or none); the spawn error, or 0 with pid set.
int spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
          pid_t& pid) {
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    return posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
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

RunResult run_program(const std::vector<std::string>& argv) {
    pid_t pid = 0;
    if (int err = spawn(argv, nullptr, pid)) return RunResult{.spawn_error = err};
    return wait_for(pid);
}

RunResult run_program(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return RunResult{.spawn_error = errno};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    int err = spawn(argv, &actions, pid);
    posix_spawn_file_actions_destroy(&actions);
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
