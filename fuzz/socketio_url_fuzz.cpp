// Controller URLs from the settings through the URL parser. A URL that parses must parse again
// from its normalised form to the same host, port and security.
#include <cstdint>
#include <string_view>

#include "socketio_client/url.h"

using namespace vantra::socketio_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = ParseUrl(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const Url& url = *parsed;
    url.HostHeader();
    const auto reparsed = ParseUrl(url.String());
    if (!reparsed) __builtin_trap();
    const Url& again = *reparsed;
    if (again.host != url.host || again.port != url.port || again.secure != url.secure ||
        again.query != url.query) {
        __builtin_trap();
    }
    return 0;
}
