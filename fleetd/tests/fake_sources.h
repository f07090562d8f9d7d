// Sources for the collectors' tests: files under a test directory, canned bus replies and command
// outputs, and a record of what was asked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collectors/sources.h"

namespace fleetd {

struct BusCall {
    std::string object, method;
    std::optional<std::string> args;  // none for a call without arguments

    bool operator==(const BusCall&) const = default;
};

class FakeSources {
  public:
    explicit FakeSources(std::string root = "") {
        sources_.root = std::move(root);
        sources_.bus = [this](const char* object, const char* method, const char* args) {
            BusCall call{object, method, args ? std::optional<std::string>(args) : std::nullopt};
            calls_.push_back(call);
            auto it = replies_.find({call.object, call.method, call.args.value_or("")});
            return it != replies_.end() ? it->second : BusReply{4, ""};  // as for an unknown object
        };
        sources_.command = [this](const std::string& line) -> std::optional<std::string> {
            commands_.push_back(line);
            auto it = outputs_.find(line);
            return it != outputs_.end() ? it->second : std::nullopt;
        };
    }
    FakeSources(const FakeSources&) = delete;
    FakeSources& operator=(const FakeSources&) = delete;

    // The reply to object.method with these arguments ("" for none).
    void reply(const std::string& object, const std::string& method, BusReply reply, const std::string& args = "") {
        replies_[{object, method, args}] = std::move(reply);
    }
    void output(const std::string& line, std::optional<std::string> text) { outputs_[line] = std::move(text); }

    const Sources& sources() const { return sources_; }
    const std::vector<BusCall>& calls() const { return calls_; }
    const std::vector<std::string>& commands() const { return commands_; }

  private:
    struct Key {
        std::string object, method, args;
        auto operator<=>(const Key&) const = default;
    };
    Sources sources_;
    std::map<Key, BusReply> replies_;
    std::map<std::string, std::optional<std::string>> outputs_;
    std::vector<BusCall> calls_;
    std::vector<std::string> commands_;
};

}  // namespace fleetd
