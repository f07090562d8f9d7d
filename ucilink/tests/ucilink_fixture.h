// A private simulated bus daemon for each test, found through UBUS_SOCKET as the library's null
// socket path finds it, and the library's log lines as they were written.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "orsolog.h"
#include "sim_daemon.h"
#include "ucilink.h"

struct LogLine {
    int level;
    std::string file;
    std::string message;
};

// Sinks cannot be removed, so one sink per process records every line for all tests.
class LogCapture {
  public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const LogLine& line : lines()) {
            if (line.level == ORSOLOG_ERROR) out.push_back(line.message);
        }
        return out;
    }

  private:
    LogCapture() {
        log_set_quiet(true);
        log_add_callback(&LogCapture::record, this, ORSOLOG_TRACE);
    }

    static void record(log_Event* ev) {
        char message[4096];
        vsnprintf(message, sizeof message, ev->fmt, ev->ap);
        auto* self = static_cast<LogCapture*>(ev->udata);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({ev->level, ev->file, message});
    }

    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

class UciLinkTest : public testing::Test {
  protected:
    static constexpr const char* kInitialConfig =
        "\nconfig interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n"
        "\nconfig interface 'guest'\n\toption proto 'dhcp'\n\n";

    void SetUp() override {
        daemon_.write_config("test", kInitialConfig);
        ASSERT_TRUE(daemon_.start());
        setenv("UBUS_SOCKET", daemon_.socket().c_str(), 1);
        LogCapture::instance().clear();
    }

    void TearDown() override { unsetenv("UBUS_SOCKET"); }

    // The uci calls the daemon routed, each as "method args status".
    std::vector<std::string> uci_calls() const {
        std::vector<std::string> out;
        for (const nlohmann::ordered_json& call : daemon_.calls()) {
            EXPECT_EQ(call["object"], "uci");
            out.push_back(call["method"].get<std::string>() + " " + call["args"].dump() + " " +
                          call["status"].dump());
        }
        return out;
    }

    SimDaemon daemon_;
};
