// The SIM message: one connection per query to the SIM status service, answers without line ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "collectors/collectors.h"
#include "fake_sources.h"
#include "log_capture.h"

namespace fleetd {
namespace {

// These 11 queries give the order each slot is asked in and the order answered values appear in
// the slot's object.
constexpr const char* kQueries[] = {"state", "imei", "imsi", "provider", "band", "rsrq",
                                    "sinr",  "rsrp", "rssi", "roaming",  "iccid"};

// A SIM status service as the router's: one request per connection, read with one read, answered
// with one write of the known text, or the connection closed without an answer.
class SimService {
  public:
    // Bind and listen happen before the thread starts, so a client that connects right after
    // construction is queued, not refused. The socket's parent directory is created first because
    // bind does not create it.
    SimService(const std::string& path, std::map<std::string, std::string> answers)
        : answers_(std::move(answers)) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and strncpy copies at most size-1 bytes, so sun_path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << path;
        EXPECT_EQ(listen(listener_, 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~SimService() {
        // close follows the join, so the serving thread never calls accept4 on a closed
        // descriptor.
        shutdown(listener_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        close(listener_);
    }

    // Returns a copy taken under the lock, because the serving thread may still be appending.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Loops until accept4 fails. A failed or empty read records an empty request. A request not in
    // the map gets no write, so the client reads end of file with no bytes.
    void serve() {
        for (;;) {
            int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            char buffer[1024];
            ssize_t n = read(connection, buffer, sizeof buffer);
            std::string request(buffer, n > 0 ? static_cast<size_t>(n) : 0);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            // The lookup needs the exact request text, so a client that sent a terminator would
            // match nothing and get no answer.
            auto it = answers_.find(request);
            if (it != answers_.end())
                (void)!write(connection, it->second.data(), it->second.size());
            close(connection);
        }
    }

    std::map<std::string, std::string> answers_;
    int listener_ = -1;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

class SimInfoTest : public testing::Test {
  protected:
    // collect_sim_info must report success even when no slot answers; the tests then inspect the
    // filled message.
    Json collect() {
        Json message = Json::object();
        EXPECT_TRUE(collect_sim_info(message, fake.sources()));
        return message;
    }

    FakeSources fake;
    LogCapture& log = fresh_log();
};

TEST_F(SimInfoTest, TwoSlotsGiveTwoObjectsOfTheAnsweredQueriesInQueryOrder) {
    AgentFacts facts("ORSO-LX2");  // two SIM slots
    SimService service(fake.sources().path("/tmp/simd_socket"),
                       {{"iccid -s sim1", "8933150123456789012\n"},
                        {"state -s sim1", "READY\n"},
                        {"imei -s sim1", "356938035643809\r\n"},
                        {"provider -s sim1", "Orso Mobile"},
                        {"rssi -s sim1", "-65\n\n"},
                        {"state -s sim2", "NOT_INSERTED\n"}});
    // Trailing "\n", "\r\n" and "\n\n" are removed, and an answer without one is kept as sent.
    // Queries that got no answer leave no key.
    Json message = collect();
    EXPECT_EQ(
        message.dump(),
        R"({"sim_info":{"SIM1":{"state":"READY","imei":"356938035643809","provider":"Orso Mobile",)"
        R"("rssi":"-65","iccid":"8933150123456789012"},"SIM2":{"state":"NOT_INSERTED"}}})");
    // One connection per query, the request text without a terminator, slot 1 first.
    std::vector<std::string> expected;
    // Each slot is asked all 11 queries, which makes 22 requests although only six are answered.
    for (int slot : {1, 2}) {
        for (const char* query : kQueries)
            expected.push_back(std::string(query) + " -s sim" + std::to_string(slot));
    }
    EXPECT_EQ(service.requests(), expected);
    // A query the service closes without answering adds nothing and is not an error.
    EXPECT_EQ(log.lines_from(ORSOLOG_TRACE), std::vector<LogLine>{});
}

TEST_F(SimInfoTest, AnAnswerIsReadWithOneReadOfAtMost1023Bytes) {
    AgentFacts facts("ORSO-LX2");
    SimService service(fake.sources().path("/tmp/simd_socket"),
                       {{"state -s sim1", std::string(1500, 'a')}, {"imei -s sim1", "\n"}});
    Json message = collect();
    // The service writes 1500 bytes, but the single read of at most 1023 bytes keeps only the
    // first 1023.
    EXPECT_EQ(message["sim_info"]["SIM1"]["state"], std::string(1023, 'a'));
    // The line-end strip keeps the first character.
    EXPECT_EQ(message["sim_info"]["SIM1"]["imei"], "\n");
}

TEST_F(SimInfoTest, NegativeCountIsAnEmptyObjectAndAnError) {
    AgentFacts facts("NO-SUCH-MODEL");
    EXPECT_EQ(collect().dump(), R"({"sim_info":{}})");
    EXPECT_EQ(log.lines_from(ORSOLOG_TRACE),
              (std::vector<LogLine>{{ORSOLOG_ERROR, "Model not supported: NO-SUCH-MODEL"}}));

    log.clear();
    // With no model the error prints "(null)" for it, and sim_info is still an empty object.
    agent().model.reset();
    EXPECT_EQ(collect().dump(), R"({"sim_info":{}})");
    EXPECT_EQ(log.messages(ORSOLOG_ERROR), std::vector<std::string>{"Model not supported: (null)"});
}

TEST_F(SimInfoTest, ModelWithoutSimsIsAnEmptyObjectSilently) {
    // A known model with no SIM slots gives an empty sim_info and logs nothing at any level.
    AgentFacts facts("ORSO-RX5");
    EXPECT_EQ(collect().dump(), R"({"sim_info":{}})");
    EXPECT_EQ(log.lines_from(ORSOLOG_TRACE), std::vector<LogLine>{});
}

TEST_F(SimInfoTest, AbsentServiceGivesEmptySlotsAndOneErrorPerQueryAndSlot) {
    AgentFacts facts("ORSO-LX2");
    EXPECT_EQ(collect().dump(), R"({"sim_info":{"SIM1":{},"SIM2":{}}})");
    const std::string line =
        "Failed to connect to socket: " + fake.sources().path("/tmp/simd_socket");
    // Two slots times 11 queries give 22 identical errors, one per failed connect, so a failure
    // does not stop the queries after it.
    EXPECT_EQ(log.messages(ORSOLOG_ERROR), std::vector<std::string>(22, line));
}

}  // namespace
}  // namespace fleetd
