/*
 * Registers a provider named "socketio" that offers the Socket.IO transport when the runtime
 * config has a URL, a MAC and a tenant, and builds it through New. A URL that fails to parse is
 * returned as the build error unchanged.
 */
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
    orso::Result<std::shared_ptr<Transport>> Build(
        const store::RuntimeConfig& cfg) const override {
        auto client = New(cfg);
        if (!client) return client.error();
        // Converts the concrete client to the Transport pointer the registry deals in.
        return std::shared_ptr<Transport>(*std::move(client));
    }
    std::string Name() const override { return "socketio"; }
};

}  // namespace

void Register() {
    manager::RegisterProvider(std::make_shared<const sioProvider>());
}

}  // namespace vantra::transport::socketio
