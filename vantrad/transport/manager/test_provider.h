// Providers for the manager's tests, registered process-wide: each test names its own (names
// that are not part of each other). A provider named N is available when the controller URL
// contains N, and fails to build when it contains "N!". It builds FakeTransports of kind
// "socketio" whose SrcID is "N#<build number>", all writing to one journal.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orso/format.h"
#include "transport/manager/registry.h"
#include "transport/mux.h"
#include "transport/testing/fake_transport.h"

namespace vantra::transport::manager::testing {

using transport::testing::FakeTransport;
using transport::testing::Journal;

// Prefer the primary transport, queue up to 100 events while none is up: what the manager's tests
// run with.
inline constexpr MuxPolicy kPolicy{true, true, 100};

class TestProvider final : public Provider {
  public:
    TestProvider(std::string name, std::shared_ptr<Journal> journal)
        : name_(std::move(name)), journal_(std::move(journal)) {}

    bool Available(const store::RuntimeConfig& cfg) const override {
        return cfg.SioURL.find(name_) != std::string::npos;
    }
    orso::Result<std::shared_ptr<Transport>> Build(
        const store::RuntimeConfig& cfg) const override {
        if (cfg.SioURL.find(name_ + "!") != std::string::npos) {
            return orso::Error("refused " + cfg.SioURL);
        }
        std::lock_guard lock(mu_);
        auto t = std::make_shared<FakeTransport>(
            "socketio", orso::format("%s#%d", name_, built_.size()), journal_);
        built_.push_back(t);
        return std::shared_ptr<Transport>(t);
    }
    std::string Name() const override { return name_; }

    std::vector<std::shared_ptr<FakeTransport>> Built() const {
        std::lock_guard lock(mu_);
        return built_;
    }

  private:
    const std::string name_;
    const std::shared_ptr<Journal> journal_;
    mutable std::mutex mu_;
    mutable std::vector<std::shared_ptr<FakeTransport>> built_;
};

}  // namespace vantra::transport::manager::testing
