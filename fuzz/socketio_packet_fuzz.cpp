// Text frames from a Socket.IO server through the Engine.IO and Socket.IO decoders. Whatever
// decodes must encode to a frame that decodes to the same packet.
#include <cstdint>
#include <string>
#include <string_view>

#include "socketio_client/packet.h"

using namespace vantra::socketio_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    const auto engine = DecodeEngine(frame);
    if (!engine) return 0;
    if (engine->type == EngineType::Open) {
        const auto handshake = DecodeHandshake(engine->data);
        if (!handshake && handshake.error().message().empty()) __builtin_trap();
        return 0;
    }
    if (engine->type != EngineType::Message) return 0;
    const auto packet = DecodePacket(engine->data);
    if (!packet) {
        if (packet.error().message().empty()) __builtin_trap();
        return 0;
    }
    EventName(*packet);
    FirstArgument(*packet);
    ConnectErrorMessage(*packet);
    ConnectSid(*packet);
    const auto encoded = EncodeFrame(*packet);
    const auto again = DecodePacket(std::string_view(encoded).substr(1));
    if (!again || !(*again == *packet)) __builtin_trap();
    return 0;
}
