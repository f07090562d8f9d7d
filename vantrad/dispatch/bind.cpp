#include "dispatch/bind.h"

#include <algorithm>
#include <vector>

namespace vantra::dispatch {

// The same order as nlohmann::json's std::map of members, without a second instance of the whole
// JSON library for that map (about 35 KB of the daemon on the router).
transport::Payload KeysInByteOrder(const transport::Payload& value) {
    using Payload = transport::Payload;
    if (value.is_array()) {
        Payload out = Payload::array();
        for (const Payload& element : value) out.push_back(KeysInByteOrder(element));
        return out;
    }
    if (!value.is_object()) return value;
    const auto& members = value.get_ref<const Payload::object_t&>();
    std::vector<const Payload::object_t::value_type*> sorted;
    sorted.reserve(members.size());
    for (const auto& member : members) sorted.push_back(&member);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    Payload out = Payload::object();
    auto& out_members = out.get_ref<Payload::object_t&>();
    out_members.reserve(sorted.size());
    // Keys are unique already: appended without the map's look-up.
    for (const auto* member : sorted)
        out_members.emplace_back(member->first, KeysInByteOrder(member->second));
    return out;
}

}  // namespace vantra::dispatch
