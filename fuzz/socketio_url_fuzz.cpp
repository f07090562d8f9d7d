// Controller URLs from the settings through the URL parser. A URL that parses must parse again
// from its normalised form to the same host, port and security.
#include <cstdint>
#include <string_view>

#include "socketio_client/url.h"

using namespace vantra::socketio_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Url url;
    if (ParseUrl(std::string_view(reinterpret_cast<const char*>(data), size), url)) return 0;
    url.HostHeader();
    Url again;
    if (ParseUrl(url.String(), again)) __builtin_trap();
    if (again.host != url.host || again.port != url.port || again.secure != url.secure ||
        again.query != url.query) {
        __builtin_trap();
    }
    return 0;
}
