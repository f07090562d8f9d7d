/*
 * Maps a bus status code to a fixed English text by indexing a table with the code. Any code
 * outside the table, negative or too large, gets the generic "Unknown error" text.
 */
#include <iterator>

#include "orso/ubus.h"

namespace orso::ubus {

const char* strerror(int status) {
    static const char* const texts[] = {
        "Success",
        "Invalid command",
        "Invalid argument",
        "Method not found",
        "Not found",
        "No response",
        "Permission denied",
        "Request timed out",
        "Operation not supported",
        "Unknown error",
        "Connection failed",
        "Out of memory",
        "Parsing message data failed",
        "System error",
    };
    if (status < 0 || status >= static_cast<int>(std::size(texts))) return "Unknown error";
    return texts[status];
}

}  // namespace orso::ubus
