// The handlers of the controller's network messages: "network:cold-start" replaces the desired
// network, "network:update" patches it against a known generation, "network:destroy" empties it.
// Each decodes its message, writes the "desired" section and sends exactly one acknowledgement;
// none touches the kernel (the reconciler watches the section).
#pragma once

#include <string_view>
#include <utility>

#include "orso/result.h"
#include "specs/messages.h"
#include "specs/network_spec.h"
#include "store/records.h"
#include "store/store.h"
#include "transport/transport.h"

namespace vantra::handlers {

inline constexpr const char* kNetworkColdStart = "network:cold-start";
inline constexpr const char* kNetworkUpdate = "network:update";
inline constexpr const char* kNetworkDestroy = "network:destroy";

// Registers onColdStart, onNetworkUpdate and onNetworkDestroy under their event names, each
// writing desired. Once, before dispatch::Wire.
void RegisterNetworkHandlers(store::Handle<store::DesiredState> desired);

// Each writes the "desired" section; with an empty handle every message is refused with a
// failure acknowledgement.
void onColdStart(const store::Handle<store::DesiredState>& desired, const transport::Event& ev);
void onNetworkUpdate(const store::Handle<store::DesiredState>& desired, const transport::Event& ev);
void onNetworkDestroy(const store::Handle<store::DesiredState>& desired,
                      const transport::Event& ev);

// Checks patch.FromGeneration against the section (when above 0), applies patch.Ops and stores
// the result with patch.ToGeneration, all within one Update of the section.
orso::Error applyNetworkSpecPatch(const store::Handle<store::DesiredState>& desired,
                                  const specs::NetworkSpecPatch& patch);

// spec with the JSON Patch text ops applied to its JSON form; spec itself for blank or null ops.
orso::Result<specs::NetworkSpec> applySpecOps(const specs::NetworkSpec& spec,
                                              std::string_view ops);

}  // namespace vantra::handlers
