/*
 * Checks DecodePatch with one operation of each kind, an empty array, malformed documents with
 * their exact error texts, invalid JSON whose messages must lose the library tag, and the depth
 * bound at MaxDepth and one level past it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonpatch/patch.h"

namespace vantra::jsonpatch {
namespace {

// Extra members ("value" on remove, "comment" on copy) must be accepted and ignored. An empty path
// and the tokens "-" and "-1" must also decode.
TEST(DecodePatch, DecodesEveryOperation) {
    auto decoded = DecodePatch(R"( [
        {"op": "add", "path": "/a~1b/-", "value": {"k": [1, 2]}},
        {"op": "remove", "path": "/x/-1", "value": "ignored"},
        {"op": "replace", "path": "", "value": null},
        {"op": "move", "from": "/m~0", "path": "/n"},
        {"op": "copy", "from": "", "path": "/c", "comment": "ignored"},
        {"op": "test", "path": "/t", "value": 1.5}
    ] )");
    ASSERT_TRUE(decoded) << decoded.error().message();
    const Patch& patch = *decoded;
    ASSERT_EQ(patch.size(), 6u);

    const Op ops[] = {Op::Add, Op::Remove, Op::Replace, Op::Move, Op::Copy, Op::Test};
    const char* names[] = {"add", "remove", "replace", "move", "copy", "test"};
    const char* paths[] = {"/a~1b/-", "/x/-1", "", "/n", "/c", "/t"};
    for (std::size_t i = 0; i < patch.size(); ++i) {
        EXPECT_EQ(patch[i].op, ops[i]);
        EXPECT_EQ(OpName(patch[i].op), names[i]);
        EXPECT_EQ(patch[i].path.text, paths[i]);
    }
    // "~1" decodes to "/" inside a token, so "/a~1b/-" is two tokens rather than three.
    EXPECT_EQ(patch[0].path.tokens, (std::vector<std::string>{"a/b", "-"}));
    EXPECT_EQ(patch[0].value.dump(), R"({"k":[1,2]})");
    // The "value" member given to remove must not be copied.
    EXPECT_TRUE(patch[1].value.is_null());  // remove takes no value
    // An explicit null counts as the required value of replace rather than a missing one.
    EXPECT_TRUE(patch[2].value.is_null());
    // "~0" decodes to "~", so "/m~0" is the single token "m~".
    EXPECT_EQ(patch[3].from.tokens, (std::vector<std::string>{"m~"}));
    // An empty "from" is the root pointer.
    EXPECT_TRUE(patch[4].from.IsRoot());
    EXPECT_EQ(patch[5].value.get<double>(), 1.5);
}

TEST(DecodePatch, EmptyArrayIsAnEmptyPatch) {
    auto patch = DecodePatch("[]");
    ASSERT_TRUE(patch);
    EXPECT_TRUE(patch->empty());
}

TEST(DecodePatch, RefusesMalformedDocuments) {
    // Each case pairs a text with its exact message. They cover the top-level type, element type,
    // missing or mistyped "op", unknown names including case, and missing, mistyped or malformed
    // "path", "from" and "value".
    const std::pair<std::string, std::string> cases[] = {
        {R"({"op": "add", "path": "/a", "value": 1})",
         "patch must be an array of operations, got object"},
        {"null", "patch must be an array of operations, got null"},
        {R"("[]")", "patch must be an array of operations, got string"},
        {R"([{"op": "test", "path": "/a", "value": 1}, 7])",
         "operation 1 must be an object, got number"},
        {R"([[]])", "operation 0 must be an object, got array"},
        {R"([{"path": "/a", "value": 1}])", R"(operation 0: missing "op")"},
        {R"([{"op": 1, "path": "/a"}])", R"(operation 0: "op" is not a string)"},
        {R"([{"op": "Add", "path": "/a", "value": 1}])", R"(operation 0: unknown op "Add")"},
        {R"([{"op": "merge", "path": "/a"}])", R"(operation 0: unknown op "merge")"},
        {R"([{"op": "remove"}])", R"(operation 0 (remove): missing "path")"},
        {R"([{"op": "remove", "path": null}])", R"(operation 0 (remove): "path" is not a string)"},
        {R"([{"op": "remove", "path": "a"}])",
         R"(operation 0 (remove): "path": invalid JSON pointer "a": must be empty or start with "/")"},
        {R"([{"op": "add", "path": "/a"}])", R"(operation 0 (add): missing "value")"},
        {R"([{"op": "replace", "path": "/a"}])", R"(operation 0 (replace): missing "value")"},
        {R"([{"op": "test", "path": "/a"}])", R"(operation 0 (test): missing "value")"},
        {R"([{"op": "move", "path": "/a"}])", R"(operation 0 (move): missing "from")"},
        {R"([{"op": "copy", "from": 3, "path": "/a"}])",
         R"(operation 0 (copy): "from" is not a string)"},
        {R"([{"op": "copy", "from": "/~3", "path": "/a"}])",
         R"(operation 0 (copy): "from": invalid JSON pointer "/~3": "~" must be followed by 0 or 1)"},
        {R"([{"op": "move", "from": "/a"}])", R"(operation 0 (move): missing "path")"},
    };
    for (const auto& [text, message] : cases) {
        auto patch = DecodePatch(text);
        ASSERT_FALSE(patch) << text;
        EXPECT_EQ(patch.error().message(), message);
    }
}

TEST(DecodePatch, RefusesInvalidJson) {
    // Empty text, an unterminated array, a trailing comma, a number beyond double range, an
    // invalid UTF-8 byte and two top-level values must all fail as invalid JSON.
    for (const char* text : {"", "[", "[{\"op\": \"add\",}]", "[1e400]", "[\"\xff\"]", "[] []"}) {
        auto patch = DecodePatch(text);
        ASSERT_FALSE(patch) << text;
        const orso::Error& err = patch.error();
        // rfind at position 0 returning 0 means the message starts with the prefix.
        EXPECT_EQ(err.message().rfind("invalid JSON: ", 0), 0u) << err.message();
        EXPECT_EQ(err.message().find("[json.exception"), std::string::npos) << err.message();
    }
}

// A patch whose value nests `levels` deep in all (the patch array and operation object count).
std::string nestedPatch(std::size_t levels) {
    // The outer array and the operation object are two levels, so levels - 2 brackets remain; for
    // example, levels 4 gives the value "[[]]". levels below 2 would wrap the unsigned
    // subtraction.
    return R"([{"op": "add", "path": "", "value": )" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}]";
}

TEST(DecodePatch, BoundsNestingDepth) {
    // At 101 levels the innermost array starts at depth 100 and is refused.
    auto refused = DecodePatch(nestedPatch(MaxDepth + 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "patch is nested deeper than 100 levels");

    auto patch = DecodePatch(nestedPatch(MaxDepth));
    ASSERT_TRUE(patch) << patch.error().message();
    // At exactly MaxDepth levels the value decodes and dumps back unchanged.
    EXPECT_EQ((*patch)[0].value.dump(),
              std::string(MaxDepth - 2, '[') + std::string(MaxDepth - 2, ']'));
}

}  // namespace
}  // namespace vantra::jsonpatch
