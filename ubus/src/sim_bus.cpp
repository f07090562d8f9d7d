// The bus as the simulated daemon offers it: JSON lines over its unix socket.
#include <cstdint>

#include "backend.h"
#include "line_channel.h"
#include "orso/ubus.h"

namespace orso::ubus {

namespace {

using nlohmann::ordered_json;

// Used when configured_socket yields no path.
constexpr const char* kDefaultSocket = "/var/run/ubus/ubus.sock";

// Members of the daemon's messages, read without trusting their types.
std::string text_of(const ordered_json& message, const char* key) {
    // A missing member or one that is not a string reads as an empty string.
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only integer JSON numbers count; a float or a string reads as absent.
std::optional<int64_t> number_of(const ordered_json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

// A Bus over one LineChannel. Each request carries a fresh seq and blocks until the daemon's reply
// with that seq, while serve handles invokes for objects registered through add_object until stop
// signals the wakeup.
class SimBus final : public Bus {
  public:
    SimBus(LineChannel channel, Wakeup wakeup)
        : channel_(std::move(channel)), wakeup_(std::move(wakeup)) {}

    // No deadline, so lookup waits until a reply arrives or the connection ends.
    int lookup(const std::string& object) override {
        return request("lookup", {{"object", object}}, std::nullopt).status;
    }

    // The timeout goes to the daemon in the message and also sets the local deadline, so the call
    // returns timeout even if no reply ever comes.
    Reply call(const std::string& object, const std::string& method, const ordered_json& args,
               std::chrono::milliseconds timeout) override {
        return request(
            "call",
            {{"object", object}, {"method", method}, {"args", args}, {"timeout", timeout.count()}},
            LineChannel::Clock::now() + timeout);
    }

    // Only method names go to the daemon; the handlers stay in objects_ and are run by answer when
    // an invoke arrives.
    int add_object(const std::string& object, Methods methods) override {
        ordered_json names = ordered_json::array();
        for (const auto& entry : methods) names.push_back(entry.first);
        int status =
            request("add_object", {{"object", object}, {"methods", names}}, std::nullopt).status;
        // Handlers are kept only when the daemon accepted the name, so a refused name never
        // answers invokes here.
        if (status == ok) objects_[object] = std::move(methods);
        return status;
    }

    int serve() override {
        std::string line;
        for (;;) {
            // seq 0 tells handle that no request is waiting, so any reply seen while serving is
            // dropped.
            switch (channel_.receive(line, std::nullopt, wakeup_.fd())) {
                case LineChannel::Event::line:
                    handle(line, 0);
                    break;
                case LineChannel::Event::woken:
                    // Clearing the wakeup lets a later serve wait again; if clear fails, serve
                    // returns system_error.
                    return wakeup_.clear() ? ok : system_error;
                default:
                    return connection_failed;
            }
        }
    }

    // Only signals the wakeup; serve notices it at its next receive, including a stop that comes
    // before serve starts.
    void stop() override { wakeup_.signal(); }

  private:
    // Sends one request and waits for its reply, serving invokes that come first.
    Reply request(const char* op, const ordered_json& fields,
                  std::optional<LineChannel::Clock::time_point> deadline) {
        // Pre-increment makes the first seq 1, so seq 0 never names a request.
        const int64_t seq = ++last_seq_;
        ordered_json message = {{"op", op}, {"seq", seq}};
        message.update(fields);
        if (!channel_.send(json_text(message))) return {connection_failed, std::nullopt};
        std::string line;
        for (;;) {
            // Invokes arriving during the wait are served inline by handle, so a handler can run
            // in the middle of a call; other lines are skipped and the wait resumes toward the
            // same deadline.
            switch (channel_.receive(line, deadline)) {
                case LineChannel::Event::line:
                    if (std::optional<Reply> reply = handle(line, seq)) return std::move(*reply);
                    break;
                case LineChannel::Event::timeout:
                    return {timeout, std::nullopt};
                default:
                    return {connection_failed, std::nullopt};
            }
        }
    }

    // Serves an invoke; returns the reply when the line answers the request numbered seq.
    // Replies to requests we gave up on, and lines that are no message, are dropped.
    std::optional<Reply> handle(const std::string& line, int64_t seq) {
        // With exceptions off, bad JSON parses to a discarded value, which is not an object and is
        // dropped.
        ordered_json message = ordered_json::parse(line, nullptr, false);
        if (!message.is_object()) return std::nullopt;
        const std::string op = text_of(message, "op");
        if (op == "invoke") {
            answer(message);
        } else if (op == "reply" && seq != 0 && number_of(message, "seq") == seq) {
            // A missing or non-integer status becomes parse_error.
            Reply reply{static_cast<int>(number_of(message, "status").value_or(parse_error)),
                        std::nullopt};
            if (auto data = message.find("data"); data != message.end()) {
                reply.data = std::move(*data);
            }
            return reply;
        }
        return std::nullopt;
    }

    // An unknown object answers not_found and an unknown method answers method_not_found; missing
    // or non-object args reach the handler as an empty object.
    void answer(const ordered_json& invoke) {
        Reply reply{not_found, std::nullopt};
        if (auto object = objects_.find(text_of(invoke, "object")); object != objects_.end()) {
            auto method = object->second.find(text_of(invoke, "method"));
            if (method == object->second.end()) {
                reply.status = method_not_found;
            } else {
                auto args = invoke.find("args");
                reply = method->second(
                    args != invoke.end() && args->is_object() ? *args : ordered_json::object());
            }
        }
        // The invoke's seq is echoed back, or 0 when it has none.
        ordered_json result = {{"op", "result"},
                               {"seq", number_of(invoke, "seq").value_or(0)},
                               {"status", reply.status}};
        if (reply.data) result["data"] = std::move(*reply.data);
        // A lost connection shows up at the next receive.
        channel_.send(json_text(result));
    }

    LineChannel channel_;
    Wakeup wakeup_;
    // Only request changes this.
    int64_t last_seq_ = 0;
    // Handlers per object name, only for names the daemon accepted.
    std::map<std::string, Methods> objects_;
};

}  // namespace

// Returns null when nothing listens at the path or no wakeup can be made; an opened channel is
// then closed by its destructor.
std::unique_ptr<Bus> connect(const char* socket_path) {
    // A null result selects kDefaultSocket.
    const char* path = configured_socket(socket_path);
    std::optional<LineChannel> channel = LineChannel::open(path ? path : kDefaultSocket);
    if (!channel) return nullptr;
    std::optional<Wakeup> wakeup = Wakeup::create();
    if (!wakeup) return nullptr;
    return std::make_unique<SimBus>(std::move(*channel), std::move(*wakeup));
}

}  // namespace orso::ubus
