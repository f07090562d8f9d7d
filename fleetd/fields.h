// Reading controller messages: JSON text to a value, and look-ups of one object's direct fields.
//
// Messages are read as the router's message buffers hold them: a member name may repeat and the
// first one wins; JSON booleans are 8-bit integers (true is 1); integers within 32 bits are 32-bit
// fields, larger ones 64-bit fields; fractional numbers are not integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fleetd {

using Json = nlohmann::ordered_json;

// The value of a JSON text; a repeated member name keeps its first value. None when the text is
// not JSON.
std::optional<Json> parse_json(std::string_view text);

// The field of that name, if the value is an object (or an array, which has no named fields).
const Json* find_field(const Json& object, std::string_view name);

// The text of a string field.
const std::string* text_field(const Json& object, std::string_view name);

// An integer field, or a string field whose whole text is a decimal number; kept as 32 bits.
std::optional<uint32_t> unsigned_field(const Json& object, std::string_view name);

// A string field's text, or an integer field as decimal text (64-bit fields as unsigned 64-bit,
// the others as unsigned 32-bit).
std::optional<std::string> field_as_text(const Json& object, std::string_view name);

// True for the string "1" and for a non-zero integer field (so also for a JSON true).
bool boolean_field(const Json& object, std::string_view name);

// The field if it is an object.
const Json* table_field(const Json& object, std::string_view name);

}  // namespace fleetd
