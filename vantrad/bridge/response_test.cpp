/*
 * Tests rawMembers, which splits a JSON object into its top-level keys and the unparsed text of
 * each value. Also tests decodeResponse, which trims the body, picks the result and error members
 * whatever the case of their keys, and decodes the result (or a bare object as a whole) into an
 * optional output. One parameterized test runs a table of DecodeCase rows. Each row checks the
 * error's prefix, the raw Result and Error texts, and whether anything reached the Named.
 */
#include "bridge/response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantra::bridge {
namespace {

struct Named {
    std::string name;
};

void from_json(const Json& j, Named& n) {
    j.at("name").get_to(n.name);
}

TEST(RawMembers, KeepTheValuesTextAsReceived) {
    auto members = rawMembers(
        R"( {"a" : {"x": [1, "}", {"y":"\"]"}]} , "\u0065rror":  4 ,"s":"q\"{","n":null,"e":[]} )");
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 5u);
    EXPECT_EQ((*members)[0].first, "a");
    EXPECT_EQ((*members)[0].second, R"({"x": [1, "}", {"y":"\"]"}]})");
    EXPECT_EQ((*members)[1].first, "error");
    EXPECT_EQ((*members)[1].second, "4");
    EXPECT_EQ((*members)[2].second, R"("q\"{")");
    EXPECT_EQ((*members)[3].second, "null");
    EXPECT_EQ((*members)[4].second, "[]");
}

TEST(RawMembers, NoneForTextThatIsNotAnObject) {
    // Each is rejected for a reason: empty, not an object, unterminated, or followed by extra
    // text.
    for (const char* text : {"", "4", "[1]", "null", "\"x\"", "{", "{\"a\":1", "{} x"}) {
        EXPECT_FALSE(rawMembers(text)) << text;
    }
    ASSERT_TRUE(rawMembers(" {} "));
    EXPECT_TRUE(rawMembers("{}")->empty());
}

struct DecodeCase {
    const char* body;
    bool withOut;
    // Expected prefix of the error message.
    const char* error;  // "" for success
    std::optional<std::string> result;
    std::optional<std::string> errorValue;
    const char* name;  // decoded into the output on success
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Body) {
    const DecodeCase& c = GetParam();
    // out starts as "untouched" so a row can tell whether decoding wrote to it.
    Named out{"untouched"};
    auto [resp, err] = decodeResponse(c.body, c.withOut ? Into(out) : Output());
    // rfind(prefix, 0) == 0 tests for a prefix. With "" it always holds, so the next line checks
    // that err is absent.
    EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    EXPECT_EQ(static_cast<bool>(err), std::string(c.error) != "");
    EXPECT_EQ(resp.Result, c.result);
    EXPECT_EQ(resp.Error, c.errorValue);
    EXPECT_EQ(out.name, c.name);
}

// These rows show that without an output, "not json" still succeeds and a result that does not fit
// Named is kept as text. With an output, unparsable text and arrays fail with "decode response: ",
// and a non-fitting result fails with "decode result: ".
INSTANTIATE_TEST_SUITE_P(
    Bodies, Decode,
    testing::Values(
        DecodeCase{R"({"id":1,"result":{"name":"a"},"error":null})", true, "", R"({"name":"a"})",
                   "null", "a"},
        DecodeCase{"  {\"result\":{\"name\":\"a\"}}\n", true, "", R"({"name":"a"})", std::nullopt,
                   "a"},
        // A bare result is decoded as a whole.
        DecodeCase{R"({"name":"bare"})", true, "", std::nullopt, std::nullopt, "bare"},
        DecodeCase{R"({"result":null,"error":4})", true, "ubus error: 4", "null", "4", "untouched"},
        DecodeCase{R"({"error": {"code":  4, "m": "x"} })", true,
                   R"(ubus error: {"code":  4, "m": "x"})", std::nullopt,
                   R"({"code":  4, "m": "x"})", "untouched"},
        DecodeCase{R"({"error":"denied"})", false, R"(ubus error: "denied")", std::nullopt,
                   R"("denied")", "untouched"},
        // Keys match whatever the case of their letters; the last one wins.
        DecodeCase{R"({"Result":{"name":"x"},"RESULT":{"name":"y"},"Error":null})", true, "",
                   R"({"name":"y"})", "null", "y"},
        DecodeCase{"   ", true, "empty response from ubus", std::nullopt, std::nullopt,
                   "untouched"},
        DecodeCase{"not json", false, "", std::nullopt, std::nullopt, "untouched"},
        DecodeCase{"not json", true, "decode response: ", std::nullopt, std::nullopt, "untouched"},
        DecodeCase{"[1,2]", true, "decode response: ", std::nullopt, std::nullopt, "untouched"},
        DecodeCase{R"({"result":{"other":1}})", true, "decode result: ", R"({"other":1})",
                   std::nullopt, "untouched"},
        DecodeCase{R"({"result":{"other":1}})", false, "", R"({"other":1})", std::nullopt,
                   "untouched"}));

TEST(Decode, RawIsTheTrimmedBody) {
    // Tabs, spaces, CR and LF around the body are all trimmed from Raw.
    auto [resp, err] = decodeResponse("\t {\"result\":{}} \r\n", Output());
    EXPECT_FALSE(err);
    EXPECT_EQ(resp.Raw, "{\"result\":{}}");
}

}  // namespace
}  // namespace vantra::bridge
