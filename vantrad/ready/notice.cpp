/*
 * Builds the ready notice's payload from the runtime settings and a time, and schedules its single
 * emission 1.5 s after OnReady is called.
 */
#include "ready/notice.h"

#include <chrono>

#include "runtime/timer.h"

namespace vantra::ready {

transport::Payload noticePayload(const store::RuntimeConfig& cfg, const orso::Time& now) {
    return {{"mac_address", cfg.MacID},
            {"tenant_id", cfg.TenantID},
            {"ts", orso::format_rfc3339nano(now.utc())}};
}

void OnReady(const store::RuntimeConfig& cfg, const dispatch::ControllerClient& client) {
    // Both cfg and client are captured by value, so later edits to the caller's settings never
    // reach the notice; the timestamp is read only when the timer fires.
    runtime::AfterFunc(std::chrono::milliseconds(1500), [cfg, client] {
        client.Emit("vantra:test", noticePayload(cfg, orso::Time::now()));
    });
}

}  // namespace vantra::ready
