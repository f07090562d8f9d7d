// "conf_hints": facts about the router that the controller needs to build its configuration.
#include "commands/config_hints.h"

#include <dirent.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "commands/payload.h"
#include "file_utils.h"
#include "orsolog.h"
#include "publish.h"
#include "topics.h"

namespace fleetd {
namespace {

// Paths are router paths; every read goes through Sources::path, but log lines name the router
// path.
constexpr const char* kRtTables = "/etc/iproute2/rt_tables";
// Scanned in this order, so every device under /dev/ is answered before any under /dev/tts/; the
// trailing slash lets the device path be this text followed by the entry name.
constexpr const char* kDeviceDirectories[] = {"/dev/", "/dev/tts/"};

// The null byte stands for the end of the text, so a number that closes the line piece still ends
// its word.
bool is_word_end(char c) {
    return c == '\0' || std::isspace(static_cast<unsigned char>(c));
}

// The table number a line starts with: blanks, then a decimal number that ends its word (so
// empty lines and comments have none).
std::optional<int64_t> table_id(std::string_view line) {
    // Only spaces and tabs are skipped; a line of nothing but blanks has no id.
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    int64_t id = 0;
    // from_chars takes a leading minus but no plus sign: for "252\tmain\n" it reads 252 and stops
    // at the tab, which ends the word, while "12abc" fails because 'a' does not, and a number too
    // large for int64_t fails too.
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (error != std::errc() || !is_word_end(end == line.data() + line.size() ? '\0' : *end)) return std::nullopt;
    return id;
}

// ttyUSB0, ttyACM0, ttyS0 (not tty1), cdc-wdm0, and names of digits only (the entries of /dev/tts/).
bool is_modem_name(std::string_view name) {
    // name[3] is read only after the size check, and requiring an upper-case fourth character
    // keeps console names like tty1 out.
    if (name.size() > 3 && name.starts_with("tty") && std::isupper(static_cast<unsigned char>(name[3]))) return true;
    if (name.starts_with("cdc-wdm")) return true;
    // An empty name has no digits, so it is not taken.
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

void add_modems(const Sources& sources, const char* directory, std::vector<std::string>& devices) {
    Dir dir(opendir(sources.path(directory).c_str()));
    if (!dir) {
        log_error("Could not open directory %s", directory);
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        // Names starting with '.' are dropped first, which covers . and .. as well as hidden
        // entries.
        if (name.starts_with('.') || !is_modem_name(name)) continue;
        devices.push_back(std::string(directory) + std::string(name));
    }
}

}  // namespace

std::optional<std::vector<std::string>> routing_table_ids(const Sources& sources) {
    // The "e" flag opens the file close-on-exec, so programs started later do not inherit it.
    File file(std::fopen(sources.path(kRtTables).c_str(), "re"));
    if (!file) {
        log_error("Could not open %s", kRtTables);
        return std::nullopt;
    }
    std::vector<std::string> ids;
    char piece[kLinePiece];
    // fgets reads at most sizeof piece - 1 bytes per call, so each call handles one line or the
    // next piece of a longer one.
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
        // The id is stored re-formatted, so "007" in the file is answered as "7".
        if (std::optional<int64_t> id = table_id(piece)) ids.push_back(std::to_string(*id));
    }
    return ids;
}

std::vector<std::string> modem_devices(const Sources& sources) {
    std::vector<std::string> devices;
    for (const char* directory : kDeviceDirectories) add_modems(sources, directory, devices);
    return devices;
}

std::optional<HintAnswer> answer_hints(const Payload& payload, const Sources& sources) {
    std::optional<Json> message =
        payload_object(payload, "config_hints: payload is NULL", "Failed to parse payload JSON");
    if (!message) return std::nullopt;
    const Json* hints = find_field(*message, "hint");
    if (hints == nullptr || !hints->is_array()) {
        log_error("'hint' is not an array");
        return std::nullopt;
    }
    HintAnswer answer;
    for (const Json& hint : *hints) {
        // Elements that are not strings are skipped without a log, unlike unknown names.
        if (!hint.is_string()) continue;
        const std::string& name = hint.get_ref<const std::string&>();
        if (name == "getip4Table") {
            // An unreadable rt_tables leaves this member out of the answer, while getModems always
            // answers, with an empty list when nothing is found.
            if (std::optional<std::vector<std::string>> ids = routing_table_ids(sources)) {
                answer.emplace_back("getip4Tables", *ids);
            }
        } else if (name == "getModems") {
            answer.emplace_back("getModems", modem_devices(sources));
        } else {
            log_warn("No handler for hint %s", name.c_str());
        }
    }
    return answer;
}

std::optional<std::string> hint_answer_text(const HintAnswer& answer) {
    // A comma goes before each member except the first: text longer than the opening brace means a
    // member is already written.
    std::string text = "{";
    try {
        for (const auto& [name, value] : answer) {
            if (text.size() > 1) text += ',';
            text += Json(name).dump() + ':' + value.dump();
        }
    } catch (const Json::exception&) {
        log_error("Failed to format blobmsg JSON\n");
        return std::nullopt;
    }
    return text + '}';
}

void conf_hints(const Payload& payload) {
    std::optional<HintAnswer> answer = answer_hints(payload, router_sources());
    if (!answer) return;
    if (std::optional<std::string> text = hint_answer_text(*answer)) {
        publish_json_text(*text, device_topic("data", "conf_hints"));
    }
}

}  // namespace fleetd
