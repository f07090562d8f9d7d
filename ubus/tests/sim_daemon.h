// The simulated bus daemon of sim/ as a child process with private sockets, configuration and
// call log in a temporary directory. ORSO_SIM_UBUSD names its entry point.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

class SimDaemon {
  public:
    SimDaemon() {
        char dir_template[] = "/tmp/ubusd-test-XXXXXX";
        dir_ = mkdtemp(dir_template);
        std::filesystem::create_directory(confdir());
    }

    ~SimDaemon() {
        stop();
        std::filesystem::remove_all(dir_);
    }

    SimDaemon(const SimDaemon&) = delete;
    SimDaemon& operator=(const SimDaemon&) = delete;

    // Starts the daemon and waits until its socket exists.
    testing::AssertionResult start() {
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", ORSO_SIM_UBUSD, "--socket", socket().c_str(),
                  "--bridge-socket", (dir_ + "/bridge.sock").c_str(), "--confdir",
                  confdir().c_str(), "--savedir", (dir_ + "/save").c_str(), "--call-log",
                  call_log().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return testing::AssertionFailure() << "fork failed";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st;
            if (::stat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
                return testing::AssertionSuccess();
            }
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return testing::AssertionFailure() << ORSO_SIM_UBUSD << " ended at start";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return testing::AssertionFailure() << ORSO_SIM_UBUSD << " did not create its socket";
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    std::string socket() const { return dir_ + "/ubus.sock"; }
    std::string confdir() const { return dir_ + "/config"; }
    std::string call_log() const { return dir_ + "/calls.log"; }

    void write_config(const std::string& name, const std::string& text) const {
        std::ofstream(confdir() + "/" + name) << text;
    }

    std::string read_config(const std::string& name) const {
        std::ostringstream text;
        text << std::ifstream(confdir() + "/" + name).rdbuf();
        return text.str();
    }

    // Every call the daemon routed so far, each as {"object","method","args","status"}.
    std::vector<nlohmann::ordered_json> calls() const {
        std::vector<nlohmann::ordered_json> out;
        std::ifstream log(call_log());
        for (std::string line; std::getline(log, line);) {
            out.push_back(nlohmann::ordered_json::parse(line));
        }
        return out;
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};
