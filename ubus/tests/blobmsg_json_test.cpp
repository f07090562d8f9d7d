/*
 * Checks format_blobmsg_json against exact expected texts. Each case parses a JSON text, formats
 * it and compares the whole output. The cases cover tab indentation per nesting level, empty
 * containers, member order, integers beyond 32 bits, six-decimal floats and string escaping.
 */
#include <gtest/gtest.h>

#include "orso/blobmsg_json.h"

namespace {

using nlohmann::ordered_json;

TEST(FormatBlobmsgJson, LaysOutLikeTheBusTools) {
    // Each case pairs an input JSON text with the exact text expected, tabs and newlines included.
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {R"({"a":1,"b":["x"]})", "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t\"x\"\n\t]\n}"},
        // The separator after an opening bracket comes even when nothing follows.
        {"{}", "{\n\t\n}"},
        {R"({"o":{},"l":[]})", "{\n\t\"o\": {\n\t\t\n\t},\n\t\"l\": [\n\t\t\n\t]\n}"},
        // Members keep their order.
        {R"({"z":"1","a":"2"})", "{\n\t\"z\": \"1\",\n\t\"a\": \"2\"\n}"},
        {R"({"l":[{"a":"x"},[1,2]]})",
         "{\n\t\"l\": [\n\t\t{\n\t\t\t\"a\": "
         "\"x\"\n\t\t},\n\t\t[\n\t\t\t1,\n\t\t\t2\n\t\t]\n\t]\n}"},
        {R"({"i":-5,"max":2147483647,"big":4294967296,"neg":-2147483649,"u":4294967295})",
         "{\n\t\"i\": -5,\n\t\"max\": 2147483647,\n\t\"big\": 4294967296,\n\t\"neg\": "
         "-2147483649,\n\t\"u\": 4294967295\n}"},
        {R"({"d":1.5,"e":-0.25,"t":true,"f":false,"n":null})",
         "{\n\t\"d\": 1.500000,\n\t\"e\": -0.250000,\n\t\"t\": true,\n\t\"f\": false,\n\t\"n\": "
         "null\n}"},
        {R"({"s":"q\"b\\/\b\f\n\r\t\u0001\u001f\u007f é"})",
         "{\n\t\"s\": \"q\\\"b\\\\/\\b\\u000c\\n\\r\\t\\u0001\\u001f\x7f é\"\n}"},
        {R"({"a\"b\n":1})", "{\n\t\"a\\\"b\\n\": 1\n}"},
    };
    // The input is streamed after the comparison, so a mismatch names its case.
    for (const auto& c : cases) {
        EXPECT_EQ(orso::ubus::format_blobmsg_json(ordered_json::parse(c.json)), c.text) << c.json;
    }
}

}  // namespace
