/*
 * Copies specs for storage and turns JSON into one-line text for logs and for the patch applier.
 */
#include "spec_helpers.h"

namespace vantra::handlers {

specs::NetworkSpec cloneNetworkSpec(const specs::NetworkSpec& spec) {
    specs::NetworkSpec out = spec;
    for (auto& [key, iface] : out.Interfaces) iface = cloneInterfaceSpec(key, iface);
    return out;
}

specs::InterfaceSpec cloneInterfaceSpec(const std::string& key, const specs::InterfaceSpec& spec) {
    specs::InterfaceSpec out = spec;
    // A set Name is kept; an empty one takes the map key, e.g. key wg1 with Name "" gives Name
    // wg1.
    if (out.Name.empty()) out.Name = key;
    return out;
}

specs::NetworkSpec desiredStateToSpec(const store::DesiredState& d) {
    return cloneNetworkSpec(d.Networks);
}

std::string compactJSON(const specs::Json& v) {
    // Indent -1 gives one line; the replace handler substitutes invalid UTF-8 instead of throwing.
    return v.dump(-1, ' ', false, specs::Json::error_handler_t::replace);
}

std::string formatRawJSON(const specs::Json& raw) {
    if (raw.is_null()) return "";
    return compactJSON(raw);
}

}  // namespace vantra::handlers
