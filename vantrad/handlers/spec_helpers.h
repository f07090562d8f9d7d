// Helpers shared by the network handlers.
#pragma once

#include <cstdint>
#include <string>

#include "specs/json.h"
#include "specs/network_spec.h"
#include "store/records.h"

namespace vantra::handlers {

// A message's generation as the section keeps it: widened, then taken as unsigned.
inline std::uint64_t sectionGen(std::int32_t gen) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(gen));
}

// A copy of spec in which every interface carries its device name: an empty Name becomes the
// interface's map key.
specs::NetworkSpec cloneNetworkSpec(const specs::NetworkSpec& spec);
specs::InterfaceSpec cloneInterfaceSpec(const std::string& key, const specs::InterfaceSpec& spec);
// The network of d, copied with cloneNetworkSpec.
specs::NetworkSpec desiredStateToSpec(const store::DesiredState& d);

// JSON on one line. Text that is not valid UTF-8 is replaced rather than failing.
std::string compactJSON(const specs::Json& v);
// One line for a log: empty for null.
std::string formatRawJSON(const specs::Json& raw);

}  // namespace vantra::handlers
