// The events client: the transport in use, as the start-up code sees it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "transport/transport.h"

namespace vantra::dispatch {

// Every call forwards to the transport, which copies of the client share with its creator.
class ControllerClient {
  public:
    explicit ControllerClient(std::shared_ptr<transport::Transport> tr) : t(std::move(tr)) {}

    // Binds every registered handler to the transport (Wire).
    void RegisterHandlers() const;
    void Start() const { t->Start(); }
    void Stop() const { t->Stop(); }
    void Emit(const std::string& name, const transport::Payload& payload) const {
        t->Emit(name, payload);
    }

  private:
    std::shared_ptr<transport::Transport> t;
};

inline ControllerClient New(std::shared_ptr<transport::Transport> t) {
    return ControllerClient(std::move(t));
}

}  // namespace vantra::dispatch
