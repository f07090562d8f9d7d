// Device templates: the command lines of each template, run in order; results only in the log.
#include "commands/commands.h"
#include "commands/payload.h"
#include "commands/controller_lines.h"
#include "fields.h"
#include "orsolog.h"

namespace fleetd {
namespace {

// Runs the template's lines in array order; a non-string entry or a failed command is logged and
// the next line still runs, so one bad line never stops the template.
void run_template(const Json& lines) {
    for (const Json& line : lines) {
        if (!line.is_string()) {
            log_warn("Invalid command format in template");
            continue;
        }
        const std::string& command = line.get_ref<const std::string&>();
        if (!run_controller_line(command)) log_error("Command execution failed for: %s", command.c_str());
    }
}

}  // namespace

// Each element of "templates" must itself be an array; others are skipped with a warning and later
// templates still run. A null payload logs the parse error text, since missing_text is nullptr.
void devicetemplates(const Payload& payload) {
    std::optional<Json> message = payload_object(payload, nullptr, "Error parsing JSON");
    if (!message) return;
    const Json* templates = find_field(*message, "templates");
    if (templates == nullptr || !templates->is_array()) {
        log_error("Invalid or missing 'templates' in JSON");
        return;
    }
    for (const Json& lines : *templates) {
        if (!lines.is_array()) {
            log_warn("Invalid template format");
            continue;
        }
        run_template(lines);
    }
}

}  // namespace fleetd
