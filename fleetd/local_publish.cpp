#include "local_publish.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include "agent.h"
#include "mqtt.h"
#include "orsolog.h"
#include "topics.h"

namespace fleetd {
namespace {

namespace ubus = orso::ubus;

constexpr const char* kObject = "orso-agent";
constexpr const char* kMethod = "publish";
constexpr size_t kPrefixMax = 63;
// Final topics are formatted into 512 bytes, where one of 511 characters may already be cut.
constexpr size_t kTopicMax = 510;

std::atomic<bool> service_running{false};

std::string_view skip_slashes(std::string_view text) {
    size_t first = text.find_first_not_of('/');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

ubus::Reply error_reply(int status, Json fields) {
    Json data = {{"status", "error"}};
    data.update(fields);
    return {status, std::move(data)};
}

ubus::Reply invalid_argument(const char* detail) {
    return error_reply(ubus::invalid_argument, {{"error", "invalid_argument"}, {"detail", detail}});
}

void serve_local_publish() {
    if (std::unique_ptr<ubus::Bus> bus = ubus::connect(nullptr); !bus) {
        log_error("Failed to connect to ubus socket");
    } else if (int rc = bus->add_object(kObject, {{kMethod, handle_publish}}); rc != ubus::ok) {
        log_error("Failed to add ubus object orso-agent, rc=%d", rc);
    } else {
        log_info("UBUS started: object=orso-agent method=publish");
        // Nothing stops the service: serve() only ends when the bus daemon goes away, and the
        // object goes with the connection.
        rc = bus->serve();
        log_error("UBUS service ended: %s", ubus::strerror(rc));
    }
    service_running = false;
}

}  // namespace

std::string expand_topic(std::string_view topic, std::string_view tenant, std::string_view mac) {
    topic = skip_slashes(topic);
    size_t slash = topic.find('/');
    if (slash == std::string_view::npos) return join_topic({"data", tenant, mac, topic});
    std::string_view prefix = topic.substr(0, std::min(slash, kPrefixMax));
    std::string_view rest = skip_slashes(topic.substr(slash));
    if (rest.empty()) return join_topic({prefix, tenant, mac});
    return join_topic({prefix, tenant, mac, rest});
}

std::variant<PublishRequest, ubus::Reply> read_publish_arguments(const Json& args) {
    // A topic of another type counts as missing, as the bus's argument policies treat it.
    const std::string* topic = text_field(args, "topic");
    const Json* message = find_field(args, "message");
    if (!topic || !message) return invalid_argument("topic and message are required");
    if (topic->empty()) return invalid_argument("topic must be non-empty");
    if (message->is_string()) {
        const auto& text = message->get_ref<const std::string&>();
        if (text.empty()) return invalid_argument("message must be non-empty");
        return PublishRequest{*topic, text};
    }
    try {
        return PublishRequest{*topic, message->dump()};
    } catch (const Json::type_error&) {
        // Texts that are not UTF-8 have no JSON form.
        return error_reply(ubus::unknown_error, {{"error", "serialization_failed"}});
    }
}

ubus::Reply handle_publish(const Json& args) {
    std::variant<PublishRequest, ubus::Reply> read = read_publish_arguments(args);
    if (auto* reply = std::get_if<ubus::Reply>(&read)) return std::move(*reply);
    const PublishRequest& request = std::get<PublishRequest>(read);

    const std::string topic = expand_topic(request.topic, locked_tenant_id(), agent().mac_address);
    log_debug("final_topic=%s", topic.c_str());
    if (topic.size() > kTopicMax) {
        return error_reply(ubus::unknown_error, {{"error", "topic_too_long"}});
    }
    // The broker would hand such a message back to the agent as the controller's command: a local
    // program must not be able to order the agent to run command lines or reboot.
    if (is_command_topic(topic)) {
        log_error("UBUS publish refused: topic=%s is one the agent takes commands from", topic.c_str());
        return error_reply(ubus::permission_denied,
                           {{"error", "permission_denied"}, {"detail", "the agent's command topics are refused"}});
    }

    if (int rc = mqtt_publish(topic.c_str(), request.payload, 0); rc != 0) {
        log_error("UBUS publish failed: topic=%s rc=%d", topic.c_str(), rc);
        return error_reply(ubus::unknown_error, {{"error", "publish_failed"}, {"topic", topic}});
    }
    log_info("UBUS publish: topic=%s bytes=%zu", topic.c_str(), request.payload.size());
    return {ubus::ok, Json{{"status", "ok"},
                           {"topic", topic},
                           {"bytes", static_cast<int32_t>(request.payload.size())}}};
}

int start_local_publish() {
    if (service_running.exchange(true)) return 0;
    try {
        std::thread(serve_local_publish).detach();
    } catch (const std::system_error& e) {
        service_running = false;
        log_error("Failed to start ubus thread, rc=%d", e.code().value());
        return -1;
    }
    return 0;
}

}  // namespace fleetd
