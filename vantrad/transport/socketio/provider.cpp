#include "transport/socketio/provider.h"

#include "transport/manager/registry.h"
#include "client.h"

namespace vantra::transport::socketio {

namespace {

class sioProvider final : public manager::Provider {
  public:
    bool Available(const store::RuntimeConfig& cfg) const override {
        return !cfg.SioURL.empty() && !cfg.MacID.empty() && !cfg.TenantID.empty();
    }
    std::pair<std::shared_ptr<Transport>, orso::Error> Build(
        const store::RuntimeConfig& cfg) const override {
        auto [client, err] = New(cfg);
        return {std::move(client), err};
    }
    std::string Name() const override { return "socketio"; }
};

}  // namespace

void Register() {
    manager::RegisterProvider(std::make_shared<const sioProvider>());
}

}  // namespace vantra::transport::socketio
