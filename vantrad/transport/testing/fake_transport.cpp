/*
 * Implements a recording Transport for tests. Emit, Start and Stop append lines to a Journal that
 * several fakes may share, so a test can check call order across them, while On keeps handlers by
 * name. Deliver and Report build Events stamped with this fake's kind and source ID and pass them
 * to dispatch. Dispatch calls each handler subscribed to that name, in subscription order. Stop
 * reports "transport:down" after its journal line.
 */
#include "transport/testing/fake_transport.h"

namespace vantra::transport::testing {

void Journal::add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> Journal::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

FakeTransport::FakeTransport(transport::Kind kind, std::string srcID,
                             std::shared_ptr<Journal> journal)
    : kind_(std::move(kind)), srcID_(std::move(srcID)), journal_(std::move(journal)) {}

void FakeTransport::Emit(const std::string& name, const Payload& payload) {
    {
        std::lock_guard lock(mu_);
        emitted_.emplace_back(name, payload);
    }
    journal_->add(srcID_ + " emit " + name);
}

void FakeTransport::On(const std::string& name, Handler handler) {
    std::lock_guard lock(mu_);
    subs_.emplace_back(name, std::move(handler));
}

void FakeTransport::Start() {
    journal_->add(srcID_ + " start");
}

void FakeTransport::Stop() {
    journal_->add(srcID_ + " stop");
    Report(false);
}

void FakeTransport::Deliver(const std::string& name, std::optional<Payload> data) {
    // Raw is set to the name, as the Socket.IO transport does for received events.
    dispatch(Event{name, name, std::move(data), kind_, srcID_});
}

void FakeTransport::Report(bool up) {
    // Health events carry an empty Raw and no data.
    dispatch(Event{up ? "transport:up" : "transport:down", "", std::nullopt, kind_, srcID_});
}

void FakeTransport::dispatch(const Event& ev) {
    std::vector<Handler> matching;
    {
        std::lock_guard lock(mu_);
        for (const auto& [name, handler] : subs_) {
            if (name == ev.Name) matching.push_back(handler);
        }
    }
    // Unlocked, so handlers may emit through this transport.
    for (const auto& handler : matching) handler(ev);
}

std::vector<std::pair<std::string, Payload>> FakeTransport::Emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
}

}  // namespace vantra::transport::testing
