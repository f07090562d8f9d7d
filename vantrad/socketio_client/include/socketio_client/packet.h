// Engine.IO 4 and Socket.IO 5 packets as they travel in WebSocket text frames. Pure functions:
// no I/O, so they can be tested with tables and fuzzed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "orso/result.h"

namespace vantra::socketio_client {

using Json = nlohmann::ordered_json;

enum class EngineType { Open, Close, Ping, Pong, Message, Upgrade, Noop };

struct EnginePacket {
    EngineType type;
    std::string_view data;  // points into the decoded frame
};

// One text frame: a type digit and its data; nullopt for an empty frame or an unknown type.
std::optional<EnginePacket> DecodeEngine(std::string_view frame);

// Data of the open packet.
struct Handshake {
    std::string sid;
    std::uint32_t ping_interval_ms = 0;
    std::uint32_t ping_timeout_ms = 0;
};
orso::Result<Handshake> DecodeHandshake(std::string_view data);

enum class PacketType { Connect, Disconnect, Event, Ack, ConnectError, BinaryEvent, BinaryAck };

struct Packet {
    PacketType type = PacketType::Event;
    std::string nsp = "/";
    std::uint32_t attachments = 0;  // binary packets only
    std::optional<std::uint64_t> id;
    std::optional<Json> data;
    bool operator==(const Packet&) const = default;
};

// The data of an Engine.IO message packet as a Socket.IO packet, with the payload checked as the
// reference parser checks it (an event is an array led by a name that is not a reserved one).
orso::Result<Packet> DecodePacket(std::string_view data);

// The text frame that carries `packet` (Engine.IO message type included). Strings that are not
// valid UTF-8 are sent with replacement characters.
std::string EncodeFrame(const Packet& packet);

// Name of an event packet (a numeric name in its decimal form) and its first argument.
std::string EventName(const Packet& packet);
std::optional<Json> FirstArgument(const Packet& packet);
// Text of a connect error: the payload's "message", or the payload when it is a string.
std::string ConnectErrorMessage(const Packet& packet);
// Session id the server assigned in a connect packet, or "" when there is none.
std::string ConnectSid(const Packet& packet);

std::string EncodeConnect(const Json& auth);
std::string EncodeEvent(const std::string& name, const Json& payload);
std::string EncodeDisconnect();
inline constexpr std::string_view kPongFrame = "3";

}  // namespace vantra::socketio_client
