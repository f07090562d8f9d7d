// The controller's bulk configuration: a list of command lines, each answered by its output.
#include "commands/commands.h"
#include "commands/payload.h"
#include "commands/controller_lines.h"
#include "fields.h"
#include "orsolog.h"
#include "publish.h"

namespace fleetd {
namespace {

constexpr const char* kStarted = "701";
constexpr const char* kFailed = "703";
constexpr const char* kDone = "704";

// Commands may print any bytes, but the answer is JSON text: invalid UTF-8 sequences become
// U+FFFD instead of making the answer impossible to send.
std::string as_utf8(const std::string& bytes) {
    return Json::parse(Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

void respond(const std::string& request_id, const char* code) {
    publish_bulk_config_response(Json{{"request_id", request_id}, {"response_code", code}});
}

}  // namespace

void bulk_config(const Payload& payload) {
    log_debug("bulk_config_started");
    std::optional<Json> message = payload_object(payload, "bulk_config: payload is NULL", "Error parsing JSON");
    if (!message) return;
    const std::string* request_id = text_field(*message, "request_id");
    if (request_id == nullptr) {
        log_error("Invalid or missing 'request_id' in JSON");
        return;
    }
    respond(*request_id, kStarted);

    const Json* lines = find_field(*message, "configurationData");
    if (lines == nullptr || !lines->is_array()) {
        log_error("Invalid or missing 'configurationData' in JSON");
        respond(*request_id, kFailed);
        return;
    }
    Json results = Json::array();
    bool invalid = false;
    // An invalid element fails the request, but the lines after it still run.
    for (const Json& line : *lines) {
        if (!line.is_string()) {
            log_warn("Invalid command format in configurationData");
            invalid = true;
            continue;
        }
        const std::string& command = line.get_ref<const std::string&>();
        std::optional<std::string> output = run_controller_line(command);
        results.push_back({{"command", command}, {"result", output ? as_utf8(*output) : "OK"}});
    }
    if (invalid) {
        respond(*request_id, kFailed);
        return;
    }
    publish_bulk_config_response(
        Json{{"request_id", *request_id}, {"result_data", std::move(results)}, {"response_code", kDone}});
}

}  // namespace fleetd
