// The controller's network messages and the acknowledgements the daemon answers them with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orso/format.h"
#include "specs/network_spec.h"

namespace vantra::specs {

// A whole network as the controller sends it ("network:cold-start", "network:destroy").
struct VantraNetworkSpec {
    std::string Spec;  // format tag, carried only
    std::string MsgID;
    std::string ConfigID;
    std::int32_t Generation = 0;
    NetworkSpec Desired;

    bool operator==(const VantraNetworkSpec&) const = default;
    ORSO_FIELDS(Spec, MsgID, ConfigID, Generation, Desired)
};

// An incremental update ("network:update").
struct NetworkSpecPatch {
    std::string MsgID;
    std::string ConfigID;
    std::int32_t FromGeneration = 0;
    std::int32_t ToGeneration = 0;
    // The JSON Patch operation list as sent, left undecoded: none when the message had no "ops",
    // a JSON null when it said null.
    std::optional<nlohmann::ordered_json> Ops;

    bool operator==(const NetworkSpecPatch&) const = default;
    ORSO_FIELDS(MsgID, ConfigID, FromGeneration, ToGeneration, Ops)
};

// The acknowledgement of one network message; the three acknowledgements share this shape.
struct Ack {
    std::string MsgID;  // empty when the message could not be decoded
    bool Success = false;
    std::string Error;

    bool operator==(const Ack&) const = default;
    ORSO_FIELDS(MsgID, Success, Error)
};
using AckNetworkColdStart = Ack;
using AckNetworkUpdated = Ack;
using AckNetworkDestroyed = Ack;

using DraftAction = std::string;

// Declared for the controller side; no message of the daemon carries it.
struct DraftNetworkSpec {
    DraftAction Action;
    NetworkSpec Spec;

    bool operator==(const DraftNetworkSpec&) const = default;
    ORSO_FIELDS(Action, Spec)
};

}  // namespace vantra::specs
