// The overlay data document another program on the router keeps.
#include "collectors/collectors.h"
#include "file_utils.h"
#include "orsolog.h"

namespace fleetd {

bool collect_vantra_data(Json& message, const Sources& sources) {
    const std::string path = sources.path("/overlay/vantra-data.json");
    std::optional<std::string> text = read_file(path);
    if (!text) {
        log_warn("collect_vantra_data: Unable to read %s", path.c_str());
        return false;
    }
    std::optional<Json> document = parse_json(*text);
    if (!document || !document->is_object()) {
        log_error("collect_vantra_data: Failed to parse JSON from %s", path.c_str());
        return false;
    }
    // The writer's own bookkeeping stays on the router.
    for (auto& [name, value] : document->items()) {
        if (name != "_state") message[name] = std::move(value);
    }
    return true;
}

}  // namespace fleetd
