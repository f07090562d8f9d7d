// The bus as the simulated daemon offers it: JSON lines over its unix socket.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "line_channel.h"
#include "orso/ubus.h"

namespace orso::ubus {

namespace {

using nlohmann::ordered_json;

constexpr const char* kDefaultSocket = "/var/run/ubus/ubus.sock";

// Texts we did not produce may hold invalid UTF-8; they are sent with it replaced, never thrown on.
std::string to_line(const ordered_json& message) {
    return message.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Members of the daemon's messages, read without trusting their types.
std::string text_of(const ordered_json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> number_of(const ordered_json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

class SimBus final : public Bus {
  public:
    SimBus(LineChannel channel, int wake_fd) : channel_(std::move(channel)), wake_fd_(wake_fd) {}
    ~SimBus() override { close(wake_fd_); }

    int lookup(const std::string& object) override {
        return request("lookup", {{"object", object}}, std::nullopt).status;
    }

    Reply call(const std::string& object, const std::string& method, const ordered_json& args,
               std::chrono::milliseconds timeout) override {
        return request(
            "call",
            {{"object", object}, {"method", method}, {"args", args}, {"timeout", timeout.count()}},
            LineChannel::Clock::now() + timeout);
    }

    int add_object(const std::string& object, Methods methods) override {
        ordered_json names = ordered_json::array();
        for (const auto& entry : methods) names.push_back(entry.first);
        int status =
            request("add_object", {{"object", object}, {"methods", names}}, std::nullopt).status;
        if (status == ok) objects_[object] = std::move(methods);
        return status;
    }

    int serve() override {
        std::string line;
        for (;;) {
            switch (channel_.receive(line, std::nullopt, wake_fd_)) {
                case LineChannel::Event::line:
                    handle(line, 0);
                    break;
                case LineChannel::Event::woken: {
                    uint64_t count;
                    if (read(wake_fd_, &count, sizeof count) < 0) return system_error;
                    return ok;
                }
                default:
                    return connection_failed;
            }
        }
    }

    void stop() override {
        uint64_t one = 1;
        // Only fails when the counter is about to overflow, and then serve() is woken anyway.
        (void)!write(wake_fd_, &one, sizeof one);
    }

  private:
    // Sends one request and waits for its reply, serving invokes that come first.
    Reply request(const char* op, const ordered_json& fields,
                  std::optional<LineChannel::Clock::time_point> deadline) {
        const int64_t seq = ++last_seq_;
        ordered_json message = {{"op", op}, {"seq", seq}};
        message.update(fields);
        if (!channel_.send(to_line(message))) return {connection_failed, std::nullopt};
        std::string line;
        for (;;) {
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
        ordered_json message = ordered_json::parse(line, nullptr, false);
        if (!message.is_object()) return std::nullopt;
        const std::string op = text_of(message, "op");
        if (op == "invoke") {
            answer(message);
        } else if (op == "reply" && seq != 0 && number_of(message, "seq") == seq) {
            Reply reply{static_cast<int>(number_of(message, "status").value_or(parse_error)),
                        std::nullopt};
            if (auto data = message.find("data"); data != message.end()) {
                reply.data = std::move(*data);
            }
            return reply;
        }
        return std::nullopt;
    }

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
        ordered_json result = {{"op", "result"},
                               {"seq", number_of(invoke, "seq").value_or(0)},
                               {"status", reply.status}};
        if (reply.data) result["data"] = std::move(*reply.data);
        // A lost connection shows up at the next receive.
        channel_.send(to_line(result));
    }

    LineChannel channel_;
    int wake_fd_;
    int64_t last_seq_ = 0;
    std::map<std::string, Methods> objects_;
};

}  // namespace

std::unique_ptr<Bus> connect(const char* socket_path) {
    if (!socket_path) socket_path = std::getenv("UBUS_SOCKET");
    std::optional<LineChannel> channel =
        LineChannel::open(socket_path ? socket_path : kDefaultSocket);
    if (!channel) return nullptr;
    int wake_fd = eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) return nullptr;
    return std::make_unique<SimBus>(std::move(*channel), wake_fd);
}

}  // namespace orso::ubus
