// The simulated bus daemon of sim/ as a child process with private sockets, configuration and
// call log in a temporary directory. ORSO_SIM_UBUSD names its entry point.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.h"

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
        return process_.start({"/usr/bin/python3", ORSO_SIM_UBUSD, "--socket", socket(),
                               "--bridge-socket", dir_ + "/bridge.sock", "--confdir", confdir(),
                               "--savedir", dir_ + "/save", "--call-log", call_log()},
                              socket());
    }

    void stop() { process_.stop(); }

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
    DaemonProcess process_;
};
