/*
 * Works out the device's model from the bus's board reply and its label MAC address from a file,
 * storing both in the agent's record. The board reply is stripped of line ends and parsed
 * first-wins, then the model is chosen from the release distribution and board model.
 * read_mac_address looks up the MAC file for whatever model the record holds when it is called.
 */
#include "identity.h"

#include <cstdio>

#include "agent.h"
#include "exit.h"
#include "fields.h"
#include "file_utils.h"
#include "libmodel.h"
#include "orsolog.h"

namespace fleetd {

std::optional<Json> parse_board_info(std::string_view reply) {
    std::string text(reply);
    strip_line_end(text);
    std::optional<Json> board = parse_json(text);
    if (!board) {
        log_error("Failed to parse board information JSON");
        log_error("Failed to retrieve board information");
    }
    return board;
}

std::optional<Json> read_board_info(const Sources& sources) {
    // The board query takes no arguments, hence the null.
    BusReply reply = sources.bus("system", "board", nullptr);
    if (reply.status != 0) {
        log_error("Failed to execute ubus command to get board information, error code: %d", reply.status);
        log_error("Failed to retrieve board information");
        return std::nullopt;
    }
    return parse_board_info(reply.text);
}

std::optional<std::string> model_from_board(const Json& board) {
    const Json* release = table_field(board, "release");
    const std::string* distribution = release ? text_field(*release, "distribution") : nullptr;
    const std::string* model = text_field(board, "model");
    if (distribution == nullptr) {
        if (model == nullptr) return std::nullopt;
        return *model;
    }
    // Example: distribution "ORSO-OS" with model "X" gives "X", without a model "ORSO-OS"; any
    // other distribution gives its own name even when a model is present.
    if (*distribution == "ORSO-OS") {
        log_trace("ORSO-OS Variant, Switching to model definition");
        return model ? *model : *distribution;
    }
    return *distribution;
}

void detect_model() {
    log_debug("Getting Model");
    std::optional<Json> board = read_board_info(router_sources());
    if (!board) return;
    std::optional<std::string> model = model_from_board(*board);
    // When no model is found, the record keeps its previous value.
    if (model) agent().model = std::move(model);
}

std::optional<std::string> read_label_mac(const char* path) {
    // "e" asks for close-on-exec, so spawned commands do not inherit the handle.
    FILE* file = path ? std::fopen(path, "re") : nullptr;
    if (file == nullptr) {
        log_error("Error opening MAC address file");
        return std::nullopt;
    }
    // fgets stores at most kMacMax characters plus the terminator; a longer line is cut.
    char line[kMacMax + 1] = {};
    bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // An empty file makes fgets return null.
    if (!read) {
        log_error("Error reading MAC address");
        return std::nullopt;
    }
    std::string mac(line);
    // The line end is not part of the address (a shorter first line keeps only its text).
    while (!mac.empty() && (mac.back() == '\n' || mac.back() == '\r')) mac.pop_back();
    return mac;
}

void read_mac_address() {
    std::optional<std::string> mac = read_label_mac(get_label_mac_port(agent_model()));
    // agent_exit never returns, so the dereference below only runs with a value.
    if (!mac) agent_exit(1);
    agent().mac_address = std::move(*mac);
}

}  // namespace fleetd
