// A bus daemon as a child process that is ready once its socket exists; stopped with SIGTERM
// (SIGKILL after five seconds).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Owns one child process. start forks and execs the daemon, then polls for its socket; stop ends
// the child, and the destructor calls stop. pid_ of -1 means no child.
class DaemonProcess {
  public:
    DaemonProcess() = default;
    ~DaemonProcess() { stop(); }

    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Runs argv (argv[0] a full path) and waits until socket exists.
    testing::AssertionResult start(const std::vector<std::string>& argv,
                                   const std::string& socket) {
        std::vector<char*> args;
        // execv needs a null-terminated array of char pointers; they point into argv's strings,
        // which outlive the call.
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(args[0], args.data());
            // 127 reports a failed exec; _exit keeps the child from running the parent's exit
            // handlers.
            _exit(127);
        }
        if (pid_ < 0) return testing::AssertionFailure() << "fork failed";
        // Checks every 10 ms, for up to 10 s.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st;
            if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                return testing::AssertionSuccess();
            }
            int status;
            // A child that exited before creating its socket is reaped and reported instead of
            // waiting out the 10 s.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return testing::AssertionFailure() << argv[0] << " ended at start";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return testing::AssertionFailure() << argv[0] << " did not create its socket";
    }

    void stop() {
        // Without a started child there is nothing to stop, so stop may be called repeatedly.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        bool ended = false;
        // 500 checks 10 ms apart give the five seconds of grace before SIGKILL.
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            // The blocking wait reaps the killed child.
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};
