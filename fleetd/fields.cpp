/*
 * Parses JSON text through a SAX handler so that a repeated member name keeps its first value,
 * then reads one object's direct fields with loose typing. The builder keeps a stack of frames,
 * one for each open object or array, recording where its values go, which names it has seen and
 * whether the current member is dropped. The field readers share helpers that count booleans as
 * integers, take an integer's raw 64 bits and test whether it fits a signed 32-bit range.
 */
#include "fields.h"

#include <charconv>
#include <limits>
#include <set>
#include <vector>

namespace fleetd {
namespace {

// Builds the value like the library's own DOM parser, except that a member whose name was already
// seen in the same object is parsed and dropped instead of replacing the first.
class FirstWinsBuilder : public nlohmann::json_sax<Json> {
  public:
    explicit FirstWinsBuilder(Json& root) : root_(root) {}

    // Every scalar goes through put, so it lands wherever slot says, or is dropped.
    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        // insert reports false for a name already seen, so in {"a":1,"a":2} the second key sets
        // skip_next and the value 2 is discarded.
        frame.skip_next = !frame.seen.insert(name).second;
        frame.key = std::move(name);
        return true;
    }

    // Returning false makes sax_parse stop and report failure, so parse_json yields none.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    struct Frame {
        Json* value;  // null while inside a dropped member
        std::set<std::string> seen;
        std::string key;
        bool skip_next = false;
    };

    // Where the next value goes: the root, an array's end, an object's member, or nowhere.
    Json* slot() {
        // No open container means this is the text's top-level value.
        if (frames_.empty()) return &root_;
        Frame& frame = frames_.back();
        // Inside a dropped member, nested values are dropped too, because open pushed their frame
        // with a null target.
        if (frame.value == nullptr) return nullptr;
        // Arrays ignore keys and duplicate checks: each value is appended.
        if (frame.value->is_array()) return &frame.value->emplace_back();
        if (frame.skip_next) return nullptr;
        // ordered_json's operator[] adds a new member at the end, keeping the text's member order.
        return &(*frame.value)[frame.key];
    }

    bool put(Json v) {
        if (Json* target = slot()) *target = std::move(v);
        return true;
    }

    bool open(Json empty) {
        Json* target = slot();
        if (target) *target = std::move(empty);
        // The frame is pushed even for a dropped container so that close's pop_back stays paired
        // with every start call.
        frames_.push_back(Frame{target, {}, {}, false});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Frame> frames_;
};

bool is_integer(const Json& v) {
    // is_number_integer covers signed and unsigned storage; floats are excluded.
    return v.is_number_integer() || v.is_boolean();
}

bool fits_32_bits(const Json& v) {
    if (v.is_boolean()) return true;
    // Unsigned storage holds only non-negative values, e.g. 3000000000 exceeds 2147483647 and
    // counts as 64-bit.
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= uint64_t(std::numeric_limits<int32_t>::max());
    int64_t i = v.get<int64_t>();
    return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
}

uint64_t integer_bits(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // Negatives wrap, e.g. -1 becomes 0xFFFFFFFFFFFFFFFF.
    return static_cast<uint64_t>(v.get<int64_t>());
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
    Json root;
    FirstWinsBuilder builder(root);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return root;
}

const Json* find_field(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() ? &*it : nullptr;
}

const std::string* text_field(const Json& object, std::string_view name) {
    const Json* field = find_field(object, name);
    return field && field->is_string() ? field->get_ptr<const std::string*>() : nullptr;
}

std::optional<uint32_t> unsigned_field(const Json& object, std::string_view name) {
    const Json* field = find_field(object, name);
    if (field == nullptr) return std::nullopt;
    // Only the low 32 bits remain: -1 gives 4294967295, 4294967296 gives 0.
    if (is_integer(*field)) return static_cast<uint32_t>(integer_bits(*field));
    if (!field->is_string()) return std::nullopt;
    const std::string& text = field->get_ref<const std::string&>();
    uint64_t value = 0;
    // Parsing into uint64_t rejects a sign, leading spaces and values past 64 bits
    // (result_out_of_range).
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text such as "12a".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<std::string> field_as_text(const Json& object, std::string_view name) {
    const Json* field = find_field(object, name);
    if (field == nullptr) return std::nullopt;
    if (field->is_string()) return field->get<std::string>();
    if (!is_integer(*field)) return std::nullopt;
    uint64_t bits = integer_bits(*field);
    // -1 fits and prints "4294967295"; true prints "1"; 3000000000 prints as itself.
    return fits_32_bits(*field) ? std::to_string(static_cast<uint32_t>(bits)) : std::to_string(bits);
}

bool boolean_field(const Json& object, std::string_view name) {
    const Json* field = find_field(object, name);
    if (field == nullptr) return false;
    // Only exactly "1" is true: "true" or "2" gives false.
    if (field->is_string()) return field->get_ref<const std::string&>() == "1";
    // Floats, arrays, objects and null give false.
    return is_integer(*field) && integer_bits(*field) != 0;
}

const Json* table_field(const Json& object, std::string_view name) {
    const Json* field = find_field(object, name);
    return field && field->is_object() ? field : nullptr;
}

}  // namespace fleetd
