/*
 * Renders JSON in the reply layout of the bus tools by walking the value recursively.
 * format_blobmsg_json starts add_value at level 0, and containers recurse at level plus one.
 * Strings go through add_string's own escaping rather than the library's dump. Each member sits on
 * its own line, indented by one tab per level.
 */
#include "orso/blobmsg_json.h"

#include <cstdio>

namespace orso::ubus {

namespace {

using nlohmann::ordered_json;

// A line break followed by one tab per nesting level.
void add_separator(std::string& out, int level) {
    out += '\n';
    // The level is never negative here, since callers pass 0 or a parent level plus one.
    out.append(static_cast<size_t>(level), '\t');
}

void add_string(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Declared ahead because add_container and add_value call each other.
void add_value(std::string& out, const ordered_json& value, int level);

// The opening bracket is always followed by a separator, so an empty container still spans lines.
void add_container(std::string& out, const ordered_json& value, int level) {
    const bool array = value.is_array();
    out += array ? '[' : '{';
    add_separator(out, level + 1);
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
            out += ',';
            add_separator(out, level + 1);
        }
        first = false;
        if (!array) {
            add_string(out, it.key());
            out += ": ";
        }
        add_value(out, *it, level + 1);
    }
    // The closing bracket takes the parent's level, so {"a":1} at level 0 yields {, a newline, a
    // tab, "a": 1, a newline and }.
    add_separator(out, level);
    out += array ? ']' : '}';
}

void add_value(std::string& out, const ordered_json& value, int level) {
    switch (value.type()) {
        case ordered_json::value_t::object:
        case ordered_json::value_t::array:
            add_container(out, value, level);
            break;
        case ordered_json::value_t::string:
            add_string(out, value.get_ref<const std::string&>());
            break;
        case ordered_json::value_t::number_float: {
            char number[512];
            // %lf prints six decimals, so 1.5 reads 1.500000; 512 bytes hold even the largest
            // double in fixed notation.
            std::snprintf(number, sizeof number, "%lf", value.get<double>());
            out += number;
            break;
        }
        // Integers and booleans read the same in both notations; null stays null.
        default:
            out += value.dump();
            break;
    }
}

}  // namespace

std::string format_blobmsg_json(const ordered_json& value) {
    std::string out;
    add_value(out, value, 0);
    return out;
}

}  // namespace orso::ubus
