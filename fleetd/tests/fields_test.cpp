// Field look-ups read messages as the router's message buffers hold them.
#include <gtest/gtest.h>

#include "fields.h"

namespace fleetd {
namespace {

// An invalid text fails the test without stopping it and returns a null Json, so the following
// expectations still run and report.
Json parse(std::string_view text) {
    std::optional<Json> value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Json());
}

// For a repeated key, the first value wins at every depth, including objects nested in arrays. So
// "code" reads 4002, not 4001.
TEST(ParseJson, RepeatedMemberKeepsTheFirstValueAtEveryDepth) {
    Json v = parse(R"({"code": 4002, "code": 4001, "t": {"a": "x", "a": {"deep": 1}}, "l": [{"k": 1, "k": 2}]})");
    EXPECT_EQ(v.dump(), R"({"code":4002,"t":{"a":"x"},"l":[{"k":1}]})");
    EXPECT_EQ(unsigned_field(v, "code"), 4002u);
}

// Empty text, an unclosed object, a missing value, a partial literal and trailing text after a
// complete value are all rejected.
TEST(ParseJson, RejectsWhatIsNotJson) {
    for (const char* text : {"", "{", "{\"a\":}", "nul", "{\"a\":1} x"}) EXPECT_FALSE(parse_json(text)) << text;
}

// One row per JSON value of "f", with what each of the three readers should return for it.
struct FieldCase {
    const char* json;  // the object; its field "f" is looked up
    std::optional<uint32_t> as_unsigned;
    std::optional<std::string> as_text;
    bool as_boolean;
};

// Test names show the object rather than the record's bytes.
void PrintTo(const FieldCase& c, std::ostream* out) {
    *out << c.json;
}

// Parameterized over the FieldCase rows below; PrintTo labels each row by its JSON.
class Fields : public testing::TestWithParam<FieldCase> {};

// The three readers look at the same field, so one row shows how they disagree, for example on
// "4002" as a string.
TEST_P(Fields, ReadAsUnsignedTextAndBoolean) {
    const FieldCase& c = GetParam();
    Json v = parse(c.json);
    EXPECT_EQ(unsigned_field(v, "f"), c.as_unsigned);
    EXPECT_EQ(field_as_text(v, "f"), c.as_text);
    EXPECT_EQ(boolean_field(v, "f"), c.as_boolean);
}

// Negative and large integers wrap to 32 bits for the unsigned reader: 4294967297 gives 1, and
// -4294967297 gives 4294967295. The text keeps 64 bits printed unsigned, so -4294967297 becomes
// 18446744073709551619 minus 4, that is 2^64 - 4294967297 = 18446744069414584319. Any non-zero
// integer is true, but a string is true only as "1". In the last row the first "f" wins, so "7"
// gives 7 but is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fields,
    testing::Values(
        FieldCase{R"({"f": 4002})", 4002u, "4002", true},
        FieldCase{R"({"f": "4002"})", 4002u, "4002", false},  // only "1" is a true string
        FieldCase{R"({"f": "1"})", 1u, "1", true},
        FieldCase{R"({"f": 0})", 0u, "0", false},
        FieldCase{R"({"f": true})", 1u, "1", true},  // a JSON boolean is an 8-bit integer
        FieldCase{R"({"f": false})", 0u, "0", false},
        FieldCase{R"({"f": -1})", 4294967295u, "4294967295", true},  // 32-bit field printed unsigned
        FieldCase{R"({"f": 2147483647})", 2147483647u, "2147483647", true},
        FieldCase{R"({"f": 2147483648})", 2147483648u, "2147483648", true},  // a 64-bit field
        FieldCase{R"({"f": 4294967297})", 1u, "4294967297", true},  // kept as 32 bits, printed as 64
        FieldCase{R"({"f": -4294967297})", 4294967295u, "18446744069414584319", true},
        FieldCase{R"({"f": 18446744073709551615})", 4294967295u, "18446744073709551615", true},
        FieldCase{R"({"f": " 12"})", std::nullopt, " 12", false},  // not entirely a decimal number
        FieldCase{R"({"f": "12a"})", std::nullopt, "12a", false},
        FieldCase{R"({"f": "-3"})", std::nullopt, "-3", false},
        FieldCase{R"({"f": ""})", std::nullopt, "", false},
        FieldCase{R"({"f": 1.5})", std::nullopt, std::nullopt, false},  // a double is not an integer
        FieldCase{R"({"f": null})", std::nullopt, std::nullopt, false},
        FieldCase{R"({"f": {"x": 1}})", std::nullopt, std::nullopt, false},
        FieldCase{R"({"g": 1})", std::nullopt, std::nullopt, false},
        FieldCase{R"({"f": "7", "f": 9})", 7u, "7", false}));

// Both readers return a pointer to the member itself, and null when the member is missing or of
// another type. An array is not a table.
TEST(Fields, TextAndTableFieldsTakeOnlyTheirType) {
    Json v = parse(R"({"s": "x", "n": 1, "t": {"a": 1}, "l": [1]})");
    ASSERT_NE(text_field(v, "s"), nullptr);
    EXPECT_EQ(*text_field(v, "s"), "x");
    EXPECT_EQ(text_field(v, "n"), nullptr);
    EXPECT_EQ(text_field(v, "missing"), nullptr);
    ASSERT_NE(table_field(v, "t"), nullptr);
    EXPECT_EQ(table_field(v, "t")->dump(), R"({"a":1})");
    EXPECT_EQ(table_field(v, "l"), nullptr);
    EXPECT_EQ(table_field(v, "s"), nullptr);
}

// Only direct members of an object are searched. A nested object, an array of objects or a bare
// string never yields "f".
TEST(Fields, OnlyDirectFieldsOfAnObjectAreSeen) {
    Json nested = parse(R"({"outer": {"f": 1}})");
    EXPECT_EQ(find_field(nested, "f"), nullptr);
    Json list = parse(R"([{"f": 1}])");
    EXPECT_EQ(find_field(list, "f"), nullptr);
    EXPECT_EQ(find_field(parse(R"("f")"), "f"), nullptr);
}

}  // namespace
}  // namespace fleetd
