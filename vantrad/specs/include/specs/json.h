// The JSON form of the network records: the wire format of the controller's network messages
// and the form in which the daemon shows and patches its networks.
//
// Writing: `Json j = spec;` or `j.dump()`; keys in declaration order, omitted-when-empty members
// left out, map members in ascending byte order of their keys.
//
// Reading (Unmarshal) maps object keys to members as Go's encoding/json does: exact key first,
// otherwise ignoring letter case; unknown keys ignored; a repeated key keeps its last value;
// null leaves a member at its zero value; a value of the wrong JSON type or a number that does
// not fit its member is an error ("json: cannot unmarshal string into Go struct field
// NetworkPeerSpec.desired.interfaces.peers.persistent_keepalive of type time.Duration").
// VantraNetworkSpec also accepts the older (legacy) layout, see network_spec_legacy.h.
#pragma once

#include <string_view>

#include "orso/error.h"
#include "orso/result.h"
#include "specs/json_decode.h"
#include "specs/json_fields.h"
#include "specs/messages.h"
#include "specs/network_spec.h"

namespace vantra::specs {

void to_json(Json& j, const NetworkPeerSpec& v);
void to_json(Json& j, const InterfaceSpec& v);
void to_json(Json& j, const PathSpec& v);
void to_json(Json& j, const TrafficPolicySpec& v);
void to_json(Json& j, const HostSpec& v);
void to_json(Json& j, const NetworkSpec& v);
void to_json(Json& j, const VantraNetworkSpec& v);
void to_json(Json& j, const NetworkSpecPatch& v);
void to_json(Json& j, const Ack& v);
void to_json(Json& j, const DraftNetworkSpec& v);

// Decodes JSON text into a fresh record. Defined for every record of this package.
template <class T>
orso::Result<T> Unmarshal(std::string_view text);

// Reads a JSON value into a network, as Unmarshal reads text; at names the place in errors. For
// the records of other packages that hold a network (their decoder finds it). It fills out in
// place, as json_decode::decode does, so that a member read twice keeps Go's merging.
orso::Error DecodeJSON(const Json& v, NetworkSpec& out, const json_decode::Context& at);

// The envelope tries the current layout first and falls back to the legacy one: a message whose
// "desired" has no "interfaces" object is read as legacy. When neither layout fits, the legacy
// reader's error is returned.
template <>
orso::Result<VantraNetworkSpec> Unmarshal<VantraNetworkSpec>(std::string_view text);

}  // namespace vantra::specs
