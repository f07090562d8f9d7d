// Network messages from the controller through the envelope reader (current and legacy layout).
// Whatever decodes must write a text that decodes, in the current layout, to the same record;
// whatever fails must say why.
#include <cstdint>
#include <string>
#include <string_view>

#include "specs/json.h"

using namespace vantra::specs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = Unmarshal<VantraNetworkSpec>(text);
    if (!message) {
        if (message.error().message().empty()) __builtin_trap();
        return 0;
    }
    const std::string written = Json(*message).dump();
    const auto again = Unmarshal<VantraNetworkSpec>(written);
    if (!again || !(*again == *message)) __builtin_trap();
    if (Json(*again).dump() != written) __builtin_trap();
    return 0;
}
