// The notice the daemon sends its controller once the connection has first been started.
#pragma once

#include "dispatch/client.h"
#include "orso/time.h"
#include "store/records.h"
#include "transport/transport.h"

namespace vantra::ready {

// The transport boot's ready callback: 1.5 s from now, emits "vantra:test" through client with
// noticePayload of cfg (the settings as they are now, not as they are when it is sent).
void OnReady(const store::RuntimeConfig& cfg, const dispatch::ControllerClient& client);

// {"mac_address": cfg.MacID, "tenant_id": cfg.TenantID, "ts": now in UTC, RFC 3339 with the
// fraction's trailing zeros dropped}.
transport::Payload noticePayload(const store::RuntimeConfig& cfg, const orso::Time& now);

}  // namespace vantra::ready
