#include "transport/manager/boot.h"

#include "orso/log.h"

namespace vantra::transport::manager {

namespace {

bool hasIdentity(const store::RuntimeConfig& c) {
    return !c.MacID.empty() && !c.TenantID.empty();
}

// Gen and UpdatedAt alone never warrant a new connection.
bool connectionSettingsDiffer(const store::RuntimeConfig& a, const store::RuntimeConfig& b) {
    return a.SioURL != b.SioURL || a.MacID != b.MacID || a.TenantID != b.TenantID ||
           a.TLSSkipVerify != b.TLSSkipVerify;
}

void boot(const runtime::Context& ctx, const store::Handle<store::RuntimeConfig>& rt,
          const TransportOptions& options, const std::shared_ptr<Manager>& m,
          const dispatch::ControllerClient& client) {
    store::RuntimeConfig cfg;
    if (options.RequireIdentity) {
        auto [ready, err] = rt.WaitUntil(ctx, hasIdentity);
        if (err) {
            orso::logf("transportboot: runtime cfg wait canceled: %v", err);
            return;
        }
        cfg = std::move(ready);
    } else {
        cfg = rt.Snapshot();
    }

    // Watched before the start, which builds from the record current then: a change stored in
    // between is built by one of the two rather than lost. Weak: the section keeps its watchers
    // for good, and the manager holds the section.
    rt.Watch([weak = std::weak_ptr<Manager>(m)](const store::RuntimeConfig& old,
                                                const store::RuntimeConfig& next) {
        if (!connectionSettingsDiffer(old, next)) return;
        orso::logf("[transport.manager] runtime config changed -> rebuild");
        if (auto manager = weak.lock()) manager->Rebuild(next);
    });
    client.Start();
    orso::logf("transport started (mac=%s tenant=%s)", cfg.MacID, cfg.TenantID);

    if (options.OnReady) options.OnReady(cfg, client);

    // The task ends here; the end of ctx stops the connection (at once if it has come already).
    runtime::OnCancel(ctx, [client] {
        client.Stop();
        orso::logf("transport stopped");
    });
}

}  // namespace

orso::Result<TransportHandle> StartTransportManager(
    const runtime::Context& ctx, store::Handle<store::RuntimeConfig> rt, TransportOptions options,
    runtime::TaskGroup& tasks) {
    auto m = NewManager(rt, options.Policy);
    auto client = dispatch::New(m);
    client.RegisterHandlers();
    if (auto err = tasks.Go("transport boot", [ctx, rt, options = std::move(options), m, client] {
            boot(ctx, rt, options, m, client);
        })) {
        return err;
    }
    return TransportHandle{m, client};
}

}  // namespace vantra::transport::manager
