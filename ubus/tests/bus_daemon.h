// The bus daemon the conformance suite runs against, on a private socket: OpenWrt's ubusd
// (ORSO_UBUSD) where the bus layer is built on libubus, else the simulated daemon of sim/.
#pragma once

#ifdef ORSO_UBUSD

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "daemon_process.h"

class BusDaemon {
  public:
    BusDaemon() {
        char dir_template[] = "/tmp/ubusd-test-XXXXXX";
        dir_ = mkdtemp(dir_template);
    }

    ~BusDaemon() {
        stop();
        std::filesystem::remove_all(dir_);
    }

    BusDaemon(const BusDaemon&) = delete;
    BusDaemon& operator=(const BusDaemon&) = delete;

    testing::AssertionResult start() {
        return process_.start({ORSO_UBUSD, "-s", socket()}, socket());
    }
    void stop() { process_.stop(); }
    std::string socket() const { return dir_ + "/ubus.sock"; }

  private:
    std::string dir_;
    DaemonProcess process_;
};

#else

#include "sim_daemon.h"

using BusDaemon = SimDaemon;

#endif
