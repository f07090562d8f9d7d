/*
 * Keeps a one-word state file that decides the initial_request flag: an absent file is created as
 * "true" and counts as initial, and a true state is then overwritten with "false". Read or create
 * failures are logged and count as not initial.
 */
#include "config_request.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "file_utils.h"
#include "orsolog.h"

namespace fleetd {
namespace {

// One word of at most 5 characters, as the file holds "true" or "false".
std::optional<std::string> read_word(const std::string& path) {
    // Reads up to the first whitespace; an empty file gives none. The cut keeps "false" whole,
    // while "falsehood" becomes "false".
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    return word.substr(0, 5);
}

bool read_initial_state(const std::string& path) {
    std::ifstream probe(path);
    // A file that cannot be opened counts as absent, so an existing but unreadable file is
    // rewritten as "true" when it is writable.
    if (!probe) {
        log_error("Initial state file not found. Creating it and setting initial state to true.");
        if (!write_file(path, "true")) {
            log_error("Failed to create initial state file");
            return false;
        }
        log_debug("Initial state file created with state: true");
        return true;
    }
    std::optional<std::string> word = read_word(path);
    if (!word) {
        log_error("Failed to read initial state from file");
        return false;
    }
    log_debug("Read initial state: %s", word->c_str());
    // Any word other than exactly "true", such as "True" or "yes", counts as false.
    return *word == "true";
}

void write_initial_state_false(const std::string& path) {
    log_debug("Setting initial state to %s", "false");
    if (!write_file(path, "false")) {
        log_error("Failed to open initial state file for writing");
        return;
    }
    // The read-back only feeds the debug line; the word is not compared with "false".
    std::ifstream check(path);
    if (!check) {
        log_error("Failed to open initial state file for verification");
        return;
    }
    std::optional<std::string> word = read_word(path);
    if (!word) {
        log_error("Failed to verify initial state from file");
        return;
    }
    log_debug("Verified initial state after write: %s", word->c_str());
}

}  // namespace

void add_initial_request(Json& message, const std::string& path) {
    bool initial = read_initial_state(path);
    log_info("Initial state read as: %s", initial ? "true" : "false");
    message["initial_request"] = initial;
    // The file is set to false only after the flag is in the message, so a failed write leaves the
    // next request initial as well.
    if (initial) {
        log_info("Initial state is true, setting initial_request to 1 and setting state to false");
        write_initial_state_false(path);
    } else {
        log_info("Initial state is false, setting initial_request to 0");
    }
}

}  // namespace fleetd
