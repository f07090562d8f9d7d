// A Transport for tests of what is built on the contract: it records subscriptions, starts, stops
// and emits, and delivers the events and health reports a test asks for.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/transport.h"

namespace vantra::transport::testing {

// Calls of several fakes in one order: "<SrcID> start", "<SrcID> stop", "<SrcID> emit <name>".
class Journal {
  public:
    void add(std::string line);
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

class FakeTransport : public Transport {
  public:
    FakeTransport(transport::Kind kind, std::string srcID,
                  std::shared_ptr<Journal> journal = std::make_shared<Journal>());

    void Emit(const std::string& name, const Payload& payload) override;
    transport::Kind Kind() const override { return kind_; }
    void On(const std::string& name, Handler handler) override;
    void Start() override;
    // Reports "transport:down", as a real transport does when it is stopped.
    void Stop() override;

    // Delivers a received event {name, Raw = name, data, kind, srcID} to its subscribers.
    void Deliver(const std::string& name, std::optional<Payload> data = std::nullopt);
    // Delivers "transport:up" or "transport:down".
    void Report(bool up);

    std::vector<std::pair<std::string, Payload>> Emitted() const;
    const std::shared_ptr<Journal>& journal() const { return journal_; }

  private:
    void dispatch(const Event& ev);

    const transport::Kind kind_;
    const std::string srcID_;
    const std::shared_ptr<Journal> journal_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Handler>> subs_;
    std::vector<std::pair<std::string, Payload>> emitted_;
};

}  // namespace vantra::transport::testing
