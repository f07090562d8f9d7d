#include "rpc/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace vantra::rpc {
namespace {

// A table with one method that answers its result and one that answers an error.
router testMethods() {
    return {
        {"echo.ok",
         [] {
             return Outcome{Json{{"a", 1}, {"b", true}}, std::nullopt};
         }},
        {"echo.fail",
         [] {
             return Outcome{nullptr, rpcErr{"NOT_AVAILABLE", "not here"}};
         }},
    };
}

struct LineCase {
    std::string line;
    std::string response;  // without its newline
};

class HandleLine : public testing::TestWithParam<LineCase> {};

TEST_P(HandleLine, Answers) {
    EXPECT_EQ(handleLine(GetParam().line, testMethods()), GetParam().response + "\n");
}

const std::string badJson =
    R"({"spec":"vantra.rpc.v1","error":{"Code":"BAD_JSON","Message":"invalid json"}})";

INSTANTIATE_TEST_SUITE_P(
    Lines, HandleLine,
    testing::Values(
        LineCase{R"({"spec":"vantra.rpc.v1","id":7,"method":"echo.ok"})",
                 R"({"spec":"vantra.rpc.v1","id":7,"result":{"a":1,"b":true}})"},
        LineCase{
            R"({"id":"a","method":"nope"})",
            R"({"spec":"vantra.rpc.v1","id":"a","error":{"Code":"NO_METHOD","Message":"unknown method"}})"},
        LineCase{
            R"({"id":3,"method":"echo.fail","params":[1,2]})",
            R"({"spec":"vantra.rpc.v1","id":3,"error":{"Code":"NOT_AVAILABLE","Message":"not here"}})"},
        // No id, a null id: the key is left out. Other ids come back as they were sent.
        LineCase{R"({"method":"echo.ok"})",
                 R"({"spec":"vantra.rpc.v1","result":{"a":1,"b":true}})"},
        LineCase{R"({"id":null,"method":"echo.ok"})",
                 R"({"spec":"vantra.rpc.v1","result":{"a":1,"b":true}})"},
        LineCase{R"({"id":0,"method":"echo.ok"})",
                 R"({"spec":"vantra.rpc.v1","id":0,"result":{"a":1,"b":true}})"},
        LineCase{
            R"({"id":{"z":1,"a":[false,""]},"method":"x"})",
            R"({"spec":"vantra.rpc.v1","id":{"z":1,"a":[false,""]},"error":{"Code":"NO_METHOD","Message":"unknown method"}})"},
        // Spec is read but not compared; keys match their fields ignoring letter case, the last
        // of them counting.
        LineCase{R"({"spec":"other","ID":1,"Method":"nope","METHOD":"echo.ok"})",
                 R"({"spec":"vantra.rpc.v1","id":1,"result":{"a":1,"b":true}})"},
        // null decodes into an empty request, whose method is unknown.
        LineCase{
            "null",
            R"({"spec":"vantra.rpc.v1","error":{"Code":"NO_METHOD","Message":"unknown method"}})"},
        LineCase{"", badJson}, LineCase{"not json", badJson}, LineCase{"[1]", badJson},
        LineCase{"\"text\"", badJson}, LineCase{R"({"id":1,"method":"echo.ok"} x)", badJson},
        LineCase{R"({"id":1,"method":5})", badJson},
        LineCase{R"({"id":1,"spec":true,"method":"echo.ok"})", badJson},
        LineCase{R"({"id":1,"method":"echo.ok")", badJson}));

TEST(HandleLine, NestingBeyondAHundredLevelsIsRefused) {
    auto nested = [](int depth) {
        return R"({"method":"echo.ok","id":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    std::string answer = handleLine(nested(100), testMethods());
    EXPECT_NE(answer.find(std::string(99, '[') + std::string(99, ']')), std::string::npos);
    EXPECT_EQ(handleLine(nested(101), testMethods()), badJson + "\n");
    EXPECT_EQ(handleLine(nested(1000000), testMethods()), badJson + "\n");
    // Brackets inside strings do not count.
    std::string quoted = R"({"method":"echo.ok","id":")" + std::string(20000, '[') + "\"}";
    EXPECT_NE(handleLine(quoted, testMethods()).find("result"), std::string::npos);
}

TEST(EncodeResponse, TextThatIsNotUtf8IsReplaced) {
    std::string line = encodeResponse({"a\xff", Json{{"k", "v\xfe"}}, std::nullopt});
    EXPECT_EQ(line,
              "{\"spec\":\"vantra.rpc.v1\",\"id\":\"a\xEF\xBF\xBD\",\"result\":{\"k\":"
              "\"v\xEF\xBF\xBD\"}}\n");
}

}  // namespace
}  // namespace vantra::rpc
