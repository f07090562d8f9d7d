/*
 * Table-driven tests of pointer parsing, Prefix, IsProperPrefixOf and ArrayIndex. They check the
 * decoded tokens, the exact error messages and the resolved positions for positive, negative, "-"
 * and malformed index tokens.
 */
#include "jsonpatch/pointer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantra::jsonpatch {
namespace {

TEST(ParsePointer, DecodesTokens) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    // The cases cover empty tokens from leading, doubled and trailing slashes, both escapes,
    // index-like tokens kept as plain strings, and UTF-8 bytes passed through unchanged.
    const Case cases[] = {
        {"", {}},
        {"/", {""}},
        {"/a/b", {"a", "b"}},
        {"//x/", {"", "x", ""}},
        {"/a~1b", {"a/b"}},
        {"/m~0n", {"m~n"}},
        // ~01 is "~" followed by "1", not "/": ~1 is decoded before ~0 would make one.
        {"/~01", {"~1"}},
        {"/~10", {"/0"}},
        {"/ /0/-1/-", {" ", "0", "-1", "-"}},
        {"/\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        auto p = ParsePointer(c.text);
        ASSERT_TRUE(p) << c.text << ": " << p.error().message();
        // The text must come back as written, with its escapes, not rebuilt from the tokens.
        EXPECT_EQ(p->text, c.text);
        EXPECT_EQ(p->tokens, c.tokens) << c.text;
        EXPECT_EQ(p->IsRoot(), c.tokens.empty()) << c.text;
    }
}

TEST(ParsePointer, RefusesMalformedPointers) {
    // Each case pairs an input with its full expected message, including the quoting of the
    // pointer.
    const std::pair<std::string, std::string> cases[] = {
        {"a", R"(invalid JSON pointer "a": must be empty or start with "/")"},
        {"a/b", R"(invalid JSON pointer "a/b": must be empty or start with "/")"},
        {"/~", R"(invalid JSON pointer "/~": "~" must be followed by 0 or 1)"},
        {"/a~", R"(invalid JSON pointer "/a~": "~" must be followed by 0 or 1)"},
        {"/~2", R"(invalid JSON pointer "/~2": "~" must be followed by 0 or 1)"},
        {"/x/~/y", R"(invalid JSON pointer "/x/~/y": "~" must be followed by 0 or 1)"},
    };
    // Every case must fail. The second check shows which rule the parser gave as the reason.
    for (const auto& [text, message] : cases) {
        auto p = ParsePointer(text);
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error().message(), message);
    }
}

// The prefixes keep "~1" and "~0" as written. Prefix(3) equals the whole text because the pointer
// has three tokens.
TEST(Pointer, PrefixKeepsEscapes) {
    auto p = ParsePointer("/a~1b/~0/c");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Prefix(0), "");
    EXPECT_EQ(p->Prefix(1), "/a~1b");
    EXPECT_EQ(p->Prefix(2), "/a~1b/~0");
    EXPECT_EQ(p->Prefix(3), "/a~1b/~0/c");
}

TEST(Pointer, ProperPrefixComparesTokens) {
    struct Case {
        std::string outer, inner;
        bool expected;
    };
    // The cases show that the root is a proper prefix of any non-root pointer, equal pointers are
    // not, "/a" is not a prefix of "/ab", and decoded "/a~1b" is not a prefix of "/a/b".
    const Case cases[] = {
        {"/a", "/a/b", true}, {"", "/a", true},         {"/a", "/a/b/c", true},
        {"/a", "/a", false},  {"", "", false},          {"/a/b", "/a", false},
        {"/a", "/ab", false}, {"/a~1b", "/a/b", false}, {"/a~1b", "/a~1b/c", true},
    };
    for (const auto& c : cases) {
        auto outer = ParsePointer(c.outer);
        auto inner = ParsePointer(c.inner);
        ASSERT_TRUE(outer && inner);
        EXPECT_EQ(outer->IsProperPrefixOf(*inner), c.expected) << c.outer << " in " << c.inner;
    }
}

TEST(ArrayIndex, ResolvesPositiveNegativeAndAppendIndexes) {
    // Valid results are never negative, so the negative values -1 and -2 can mark the two kinds of
    // error.
    constexpr long bad = -1;    // not an index
    constexpr long range = -2;  // out of range
    struct Case {
        std::string token;
        std::size_t length;
        IndexUse use;
        long expected;
    };
    // For length 0, Element has no valid index, while Insert accepts only "0", "-" and "-1".
    // Numbers too large for 64 bits count as out of range, not as malformed.
    const Case cases[] = {
        {"0", 3, IndexUse::Element, 0},
        {"2", 3, IndexUse::Element, 2},
        {"3", 3, IndexUse::Element, range},
        {"-1", 3, IndexUse::Element, 2},
        {"-3", 3, IndexUse::Element, 0},
        {"-4", 3, IndexUse::Element, range},
        {"-", 3, IndexUse::Element, range},
        {"0", 0, IndexUse::Element, range},
        {"-1", 0, IndexUse::Element, range},
        {"3", 3, IndexUse::Insert, 3},
        {"4", 3, IndexUse::Insert, range},
        {"-", 3, IndexUse::Insert, 3},
        {"-1", 3, IndexUse::Insert, 3},
        {"-2", 3, IndexUse::Insert, 2},
        {"-4", 3, IndexUse::Insert, 0},
        {"-5", 3, IndexUse::Insert, range},
        {"0", 0, IndexUse::Insert, 0},
        {"-1", 0, IndexUse::Insert, 0},
        {"-2", 0, IndexUse::Insert, range},
        {"99999999999999999999999", 3, IndexUse::Insert, range},
        {"-99999999999999999999999", 3, IndexUse::Element, range},
        {"18446744073709551615", 3, IndexUse::Element, range},
        {"01", 3, IndexUse::Element, bad},
        {"-01", 3, IndexUse::Element, bad},
        {"-0", 3, IndexUse::Element, bad},
        {"+1", 3, IndexUse::Element, bad},
        {"1.0", 3, IndexUse::Element, bad},
        {"1e0", 3, IndexUse::Element, bad},
        {" 1", 3, IndexUse::Element, bad},
        {"", 3, IndexUse::Insert, bad},
        {"--1", 3, IndexUse::Insert, bad},
        {"x", 3, IndexUse::Insert, bad},
    };
    for (const auto& c : cases) {
        // Labels each failure with its token, length and use, since the loop runs every case in
        // one test.
        SCOPED_TRACE(c.token + " in " + std::to_string(c.length) +
                     (c.use == IndexUse::Insert ? " (insert)" : " (element)"));
        auto index = ArrayIndex(c.token, c.length, c.use);
        if (c.expected == bad) {
            ASSERT_FALSE(index);
            // The message quotes the token itself.
            EXPECT_EQ(index.error().message(), "\"" + c.token + "\" is not an array index");
        } else if (c.expected == range) {
            ASSERT_FALSE(index);
            EXPECT_EQ(index.error().message(),
                      "index out of range (array length " + std::to_string(c.length) + ")");
        } else {
            // On an unexpected error, the error message is shown.
            ASSERT_TRUE(index) << index.error().message();
            EXPECT_EQ(*index, static_cast<std::size_t>(c.expected));
        }
    }
}

}  // namespace
}  // namespace vantra::jsonpatch
