// Sources for collector tests: files under a fresh directory, canned bus replies, command outputs
// and an HTTP answer, and a record of what the collector asked for.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent.h"
#include "collectors/sources.h"
#include "temp_dir.h"

namespace fleetd {

struct BusCall {
    std::string object, method;
    std::optional<std::string> args;  // none for a call without arguments

    bool operator==(const BusCall&) const = default;
};

class FakeSources {
  public:
    FakeSources() : state_(std::make_shared<State>()) {
        sources_.root = dir_.path();
        auto state = state_;
        sources_.bus = [state](const char* object, const char* method, const char* args) {
            state->bus_calls.push_back({object, method, args ? std::optional<std::string>(args) : std::nullopt});
            auto it = state->bus.find({object, method, args ? args : ""});
            return it != state->bus.end() ? it->second : BusReply{4, ""};  // 4: not found
        };
        sources_.command = [state](const std::string& line) -> std::optional<std::string> {
            state->commands.push_back(line);
            auto it = state->outputs.find(line);
            return it != state->outputs.end() ? it->second : std::nullopt;
        };
        sources_.http_get = [state](const std::string& url) {
            state->urls.push_back(url);
            return state->http;
        };
    }
    FakeSources(const FakeSources&) = delete;
    FakeSources& operator=(const FakeSources&) = delete;

    const Sources& sources() const { return sources_; }
    const TempDir& dir() const { return dir_; }

    // Writes the file at its router path below the root, making its directories.
    void file(const std::string& router_path, const std::string& content) const {
        std::filesystem::path path = sources_.path(router_path);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // The reply to object.method called with these arguments ("" for none).
    void bus(const std::string& object, const std::string& method, BusReply reply, const std::string& args = "") {
        state_->bus[{object, method, args}] = std::move(reply);
    }
    // What the command line prints; none: it printed nothing.
    void command(const std::string& line, std::optional<std::string> output) {
        state_->outputs[line] = std::move(output);
    }
    void http(HttpResponse response) { state_->http = std::move(response); }

    const std::vector<BusCall>& bus_calls() const { return state_->bus_calls; }
    const std::vector<std::string>& commands() const { return state_->commands; }
    const std::vector<std::string>& urls() const { return state_->urls; }

  private:
    struct Key {
        std::string object, method, args;
        auto operator<=>(const Key&) const = default;
    };
    struct State {
        std::map<Key, BusReply> bus;
        std::map<std::string, std::optional<std::string>> outputs;
        HttpResponse http{std::nullopt, 0, 7};  // CURLE_COULDNT_CONNECT unless a test answers
        std::vector<BusCall> bus_calls;
        std::vector<std::string> commands, urls;
    };

    TempDir dir_;
    std::shared_ptr<State> state_;
    Sources sources_;
};

// Sets the agent's record fields a collector reads for one test and puts the old ones back.
class AgentFacts {
  public:
    AgentFacts(std::optional<std::string> model, std::string mac = "02:52:58:35:00:01",
               std::string tenant = "tenant-1")
        : model_(agent().model),
          mac_(agent().mac_address),
          tenant_(agent().tenant_id),
          url_(agent().geolocation_url) {
        agent().model = std::move(model);
        agent().mac_address = std::move(mac);
        agent().tenant_id = std::move(tenant);
    }
    ~AgentFacts() {
        agent().model = model_;
        agent().mac_address = mac_;
        agent().tenant_id = tenant_;
        agent().geolocation_url = url_;
    }
    AgentFacts(const AgentFacts&) = delete;
    AgentFacts& operator=(const AgentFacts&) = delete;

  private:
    std::optional<std::string> model_;
    std::string mac_, tenant_, url_;
};

}  // namespace fleetd
