/*
 * Decodes incoming Engine.IO frames and Socket.IO packets and encodes outgoing ones, all from
 * strings with no I/O. DecodeEngine splits a frame into a type digit and its data. The data of a
 * message packet goes to DecodePacket, which reads, in order, the type digit, an attachment count
 * for binary types, an optional namespace, an optional ack id and a JSON payload checked per type.
 * EncodeFrame writes the same fields in the same order after the "4" message prefix, and the
 * Encode helpers build Packets for it.
 */
#include "socketio_client/packet.h"

#include <algorithm>
#include <array>
#include <limits>

namespace vantra::socketio_client {
namespace {

// Event names the reference parser refuses from the wire: the client's own events.
constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

// The ping values are capped at the largest signed 32-bit value, so they also fit the uint32
// fields of Handshake.
constexpr std::uint32_t kMaxMilliseconds = std::numeric_limits<std::int32_t>::max();

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the decimal number at `pos`, advancing it; nullopt when there is none or it exceeds `max`.
std::optional<std::uint64_t> ReadNumber(std::string_view s, std::size_t& pos, std::uint64_t max) {
    const auto start = pos;
    std::uint64_t value = 0;
    for (; pos < s.size() && IsDigit(s[pos]); ++pos) {
        const auto digit = static_cast<std::uint64_t>(s[pos] - '0');
        // This checks for overflow before multiplying: value * 10 + digit exceeds max exactly when
        // value > (max - digit) / 10. With max 255 and value 25, digit 6 is refused because 25 >
        // 24, while digit 5 gives 255.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // When no digit was read, pos is unchanged and there is no number.
    if (pos == start) return std::nullopt;
    return value;
}

bool IsEventPayload(const Json& payload) {
    if (!payload.is_array() || payload.empty()) return false;
    const auto& name = payload.front();
    // A numeric name is accepted, and EventName later renders it in decimal.
    if (name.is_number()) return true;
    return name.is_string() &&
           std::find(kReservedEvents.begin(), kReservedEvents.end(),
                     name.get_ref<const std::string&>()) == kReservedEvents.end();
}

bool IsPayloadValid(PacketType type, const Json& payload) {
    switch (type) {
        case PacketType::Connect:
            return payload.is_object();
        case PacketType::Disconnect:
            // Any text after a disconnect header makes DecodePacket fail.
            return false;  // carries no payload
        case PacketType::ConnectError:
            return payload.is_string() || payload.is_object();
        case PacketType::Event:
        case PacketType::BinaryEvent:
            return IsEventPayload(payload);
        case PacketType::Ack:
        case PacketType::BinaryAck:
            return payload.is_array();
    }
    return false;
}

std::optional<std::uint32_t> Milliseconds(const Json& value) {
    // Only integers from 0 to kMaxMilliseconds pass; floats, negatives and larger values give
    // nullopt. Both the unsigned and the signed storage of nlohmann are handled.
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= kMaxMilliseconds) return static_cast<std::uint32_t>(v);
        return std::nullopt;
    }
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= kMaxMilliseconds) return static_cast<std::uint32_t>(v);
    return std::nullopt;
}

std::string Dump(const Json& value) {
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<EnginePacket> DecodeEngine(std::string_view frame) {
    // The digits 0 to 6 map in order onto EngineType, so the cast is valid for every accepted
    // digit.
    if (frame.empty() || frame[0] < '0' || frame[0] > '6') return std::nullopt;
    return EnginePacket{static_cast<EngineType>(frame[0] - '0'), frame.substr(1)};
}

orso::Result<Handshake> DecodeHandshake(std::string_view data) {
    // With exceptions off, bad JSON parses to a discarded value, which is not an object and is
    // refused.
    const auto open = Json::parse(data, nullptr, false);
    if (!open.is_object()) {
        return orso::Error("open packet is not a JSON object");
    }
    const auto sid = open.find("sid");
    const auto interval = open.find("pingInterval");
    const auto timeout = open.find("pingTimeout");
    Handshake handshake;
    if (sid == open.end() || !sid->is_string() || interval == open.end() || timeout == open.end()) {
        return orso::Error("open packet without sid, pingInterval or pingTimeout");
    }
    const auto interval_ms = Milliseconds(*interval);
    const auto timeout_ms = Milliseconds(*timeout);
    if (!interval_ms || !timeout_ms) {
        return orso::Error("open packet with an invalid pingInterval or pingTimeout");
    }
    handshake.sid = sid->get<std::string>();
    handshake.ping_interval_ms = *interval_ms;
    handshake.ping_timeout_ms = *timeout_ms;
    return handshake;
}

orso::Result<Packet> DecodePacket(std::string_view data) {
    if (data.empty() || data[0] < '0' || data[0] > '6') {
        return orso::Error("unknown packet type");
    }
    Packet packet;
    packet.type = static_cast<PacketType>(data[0] - '0');
    std::size_t pos = 1;
    if (packet.type == PacketType::BinaryEvent || packet.type == PacketType::BinaryAck) {
        const auto count = ReadNumber(data, pos, std::numeric_limits<std::uint32_t>::max());
        // A binary packet needs a count of at least 1 followed by '-'; for example, "51-[...]"
        // gives 1 attachment.
        if (!count || *count == 0 || pos >= data.size() || data[pos] != '-') {
            return orso::Error("illegal attachments");
        }
        packet.attachments = static_cast<std::uint32_t>(*count);
        ++pos;
    }
    // The namespace runs from '/' up to the first comma. Without a comma it takes the rest, so
    // "0/admin" gives nsp "/admin" and no payload.
    if (pos < data.size() && data[pos] == '/') {
        const auto comma = data.find(',', pos);
        packet.nsp = std::string(data.substr(pos, comma - pos));
        pos = comma == std::string_view::npos ? data.size() : comma + 1;
    }
    // A digit after the header starts an ack id: "212[\"a\"]" gives id 12, and then the payload.
    if (pos < data.size() && IsDigit(data[pos])) {
        packet.id = ReadNumber(data, pos, std::numeric_limits<std::uint64_t>::max());
        if (!packet.id) {
            return orso::Error("invalid ack id");
        }
    }
    // An absent payload leaves data empty, which is accepted for every type.
    if (pos < data.size()) {
        auto payload = Json::parse(data.substr(pos), nullptr, false);
        if (payload.is_discarded() || !IsPayloadValid(packet.type, payload)) {
            return orso::Error("invalid payload");
        }
        packet.data = std::move(payload);
    }
    return packet;
}

std::string EncodeFrame(const Packet& packet) {
    std::string frame = "4";
    // The PacketType order matches the wire digits, so an event on "/" starts with "42".
    frame += static_cast<char>('0' + static_cast<int>(packet.type));
    if (packet.type == PacketType::BinaryEvent || packet.type == PacketType::BinaryAck) {
        frame += std::to_string(packet.attachments) + "-";
    }
    // The default namespace is omitted; any other is followed by a comma, as DecodePacket expects.
    if (packet.nsp != "/") frame += packet.nsp + ",";
    if (packet.id) frame += std::to_string(*packet.id);
    if (packet.data) frame += Dump(*packet.data);
    return frame;
}

std::string EventName(const Packet& packet) {
    if (!packet.data || !packet.data->is_array() || packet.data->empty()) return "";
    const auto& name = packet.data->front();
    // A non-string name is dumped as JSON, so 42 becomes "42".
    return name.is_string() ? name.get<std::string>() : Dump(name);
}

std::optional<Json> FirstArgument(const Packet& packet) {
    if (!packet.data || !packet.data->is_array() || packet.data->size() < 2) return std::nullopt;
    // Elements after the first argument are ignored.
    return (*packet.data)[1];
}

std::string ConnectErrorMessage(const Packet& packet) {
    if (!packet.data) return "";
    if (packet.data->is_string()) return packet.data->get<std::string>();
    const auto message = packet.data->find("message");
    if (message != packet.data->end() && message->is_string()) return message->get<std::string>();
    // An object without a string "message" falls back to the whole payload as JSON text.
    return Dump(*packet.data);
}

std::string ConnectSid(const Packet& packet) {
    if (!packet.data || !packet.data->is_object()) return "";
    const auto sid = packet.data->find("sid");
    return sid != packet.data->end() && sid->is_string() ? sid->get<std::string>() : "";
}

std::string EncodeConnect(const Json& auth) {
    Packet packet;
    packet.type = PacketType::Connect;
    // A null auth sends a bare "40".
    if (!auth.is_null()) packet.data = auth;
    return EncodeFrame(packet);
}

std::string EncodeEvent(const std::string& name, const Json& payload) {
    Packet packet;
    // The event always goes to "/" without an ack id, as ["name",payload] after "42".
    packet.data = Json::array({name, payload});
    return EncodeFrame(packet);
}

std::string EncodeDisconnect() {
    Packet packet;
    packet.type = PacketType::Disconnect;
    return EncodeFrame(packet);
}

}  // namespace vantra::socketio_client
