// Decoding an event's argument into a record.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "orso/result.h"
#include "specs/json.h"
#include "transport/transport.h"

namespace vantra::dispatch {

// value with the members of each of its objects, at any depth, in the byte order of their keys.
transport::Payload KeysInByteOrder(const transport::Payload& value);

// Decodes ev.Data into a fresh T with T's own JSON rules: specs::Unmarshal<T>, which every
// controller message record has. An event without Data decodes the text null.
//
// Data is written out as the controller's decoded value would be, objects with their keys in byte
// order, so a key that matches a member only ignoring case is read in the same order whatever the
// order on the wire. Invalid UTF-8 in a text becomes U+FFFD rather than failing.
template <class T>
orso::Result<T> Bind(const transport::Event& ev) {
    std::string text = "null";
    if (ev.Data) {
        text = KeysInByteOrder(*ev.Data).dump(-1, ' ', false,
                                              transport::Payload::error_handler_t::replace);
    }
    return specs::Unmarshal<T>(text);
}

}  // namespace vantra::dispatch
