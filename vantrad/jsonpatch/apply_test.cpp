/*
 * Tests the JSON Patch applier through DecodePatch and ApplyPatch: table cases give a document, a
 * patch and either the expected result or the expected failure text, and runCases also checks that
 * the input document is never changed. The tables follow the RFC 6902 appendix examples and then
 * cover negative array indexes, missing targets and parents, appending, moves into children, large
 * copies, deep comparison in test, number equality, failure atomicity, the nesting limit and
 * member order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "jsonpatch/patch.h"
#include "orso/format.h"

namespace vantra::jsonpatch {
namespace {

// Decodes and applies; decoding errors come back as they are.
orso::Result<Json> run(const Json& doc, std::string_view patchText) {
    // Decoding errors carry no operation prefix, since only ApplyPatch adds one.
    auto patch = DecodePatch(patchText);
    if (!patch) return patch.error();
    return ApplyPatch(doc, *patch);
}

// One table row; when result is set the patch must succeed and error is not looked at.
struct Case {
    std::string name;
    std::string doc;
    std::string patch;
    std::optional<std::string> result;  // none: the patch fails
    std::string error = {};             // the failure's full text, when it is known
};

// Runs each case; results are compared as values (member order aside), texts exactly.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The document is parsed once and compared with a fresh parse after the run, to show
        // ApplyPatch left it alone.
        const Json doc = Json::parse(c.doc);
        auto out = run(doc, c.patch);
        if (c.result) {
            // On an unexpected failure the error text is shown.
            ASSERT_TRUE(out) << out.error().message();
            // Equal compares values, so a result whose members come in another order still
            // matches.
            EXPECT_TRUE(Equal(*out, Json::parse(*c.result))) << out->dump();
        } else {
            // On an unexpected success the result is printed.
            ASSERT_FALSE(out) << out->dump();
            // An empty expected error checks only that the patch fails, as in A.13.
            if (!c.error.empty()) {
                EXPECT_EQ(out.error().message(), c.error);
            }
        }
        EXPECT_EQ(doc, Json::parse(c.doc));  // the input is never changed
    }
}

// Each case name carries its appendix number; results are compared as values, so member order in
// the expected text is not checked.
TEST(ApplyPatch, Rfc6902AppendixA) {
    runCases({
        {"A.1 adding an object member", R"({"foo": "bar"})",
         R"([{"op": "add", "path": "/baz", "value": "qux"}])", R"({"baz": "qux", "foo": "bar"})"},
        {"A.2 adding an array element", R"({"foo": ["bar", "baz"]})",
         R"([{"op": "add", "path": "/foo/1", "value": "qux"}])",
         R"({"foo": ["bar", "qux", "baz"]})"},
        {"A.3 removing an object member", R"({"baz": "qux", "foo": "bar"})",
         R"([{"op": "remove", "path": "/baz"}])", R"({"foo": "bar"})"},
        {"A.4 removing an array element", R"({"foo": ["bar", "qux", "baz"]})",
         R"([{"op": "remove", "path": "/foo/1"}])", R"({"foo": ["bar", "baz"]})"},
        {"A.5 replacing a value", R"({"baz": "qux", "foo": "bar"})",
         R"([{"op": "replace", "path": "/baz", "value": "boo"}])",
         R"({"baz": "boo", "foo": "bar"})"},
        {"A.6 moving a value",
         R"({"foo": {"bar": "baz", "waldo": "fred"}, "qux": {"corge": "grault"}})",
         R"([{"op": "move", "from": "/foo/waldo", "path": "/qux/thud"}])",
         R"({"foo": {"bar": "baz"}, "qux": {"corge": "grault", "thud": "fred"}})"},
        {"A.7 moving an array element", R"({"foo": ["all", "grass", "cows", "eat"]})",
         R"([{"op": "move", "from": "/foo/1", "path": "/foo/3"}])",
         R"({"foo": ["all", "cows", "eat", "grass"]})"},
        {"A.8 testing a value: success", R"({"baz": "qux", "foo": ["a", 2, "c"]})",
         R"([{"op": "test", "path": "/baz", "value": "qux"},
             {"op": "test", "path": "/foo/1", "value": 2}])",
         R"({"baz": "qux", "foo": ["a", 2, "c"]})"},
        {"A.9 testing a value: error", R"({"baz": "qux"})",
         R"([{"op": "test", "path": "/baz", "value": "bar"}])", std::nullopt,
         R"(test "/baz": value differs)"},
        {"A.10 adding a nested member object", R"({"foo": "bar"})",
         R"([{"op": "add", "path": "/child", "value": {"grandchild": {}}}])",
         R"({"foo": "bar", "child": {"grandchild": {}}})"},
        {"A.11 ignoring unrecognized elements", R"({"foo": "bar"})",
         R"([{"op": "add", "path": "/baz", "value": "qux", "xyz": 123}])",
         R"({"foo": "bar", "baz": "qux"})"},
        {"A.12 adding to a nonexistent target", R"({"foo": "bar"})",
         R"([{"op": "add", "path": "/baz/bat", "value": "qux"}])", std::nullopt,
         R"(add "/baz/bat": "/baz" does not exist)"},
        // The later "op" wins when the text is read, so this is a remove of a missing member.
        {"A.13 invalid JSON patch document", R"({"foo": "bar"})",
         R"([{"op": "add", "path": "/baz", "value": "qux", "op": "remove"}])", std::nullopt},
        {"A.14 ~ escape ordering", R"({"/": 9, "~1": 10})",
         R"([{"op": "test", "path": "/~01", "value": 10}])", R"({"/": 9, "~1": 10})"},
        {"A.15 comparing strings and numbers", R"({"/": 9, "~1": 10})",
         R"([{"op": "test", "path": "/~01", "value": "10"}])", std::nullopt,
         R"(test "/~01": value differs)"},
        {"A.16 adding an array value", R"({"foo": ["bar"]})",
         R"([{"op": "add", "path": "/foo/-", "value": ["abc", "def"]}])",
         R"({"foo": ["bar", ["abc", "def"]]})"},
    });
}

// Negative indexes count from the end: in a length-3 array -1 is the last element, and for add,
// which may also insert after the end, -1 appends and -4 inserts first.
TEST(ApplyPatch, NegativeIndexesForEveryOperation) {
    const std::string doc = R"({"a": [1, 2, 3]})";
    // Wraps one operation in a patch against the shared [1,2,3] document.
    auto one = [&](std::string name, std::string op, std::optional<std::string> result,
                   std::string error = {}) {
        return Case{std::move(name), doc, "[" + op + "]", std::move(result), std::move(error)};
    };
    // The failure texts show the pointer twice, once from the operation's description and once
    // from the index error.
    runCases({
        one("add -1 appends", R"({"op": "add", "path": "/a/-1", "value": 9})",
            R"({"a": [1, 2, 3, 9]})"),
        one("add -2 inserts before the last", R"({"op": "add", "path": "/a/-2", "value": 9})",
            R"({"a": [1, 2, 9, 3]})"),
        one("add -(len+1) inserts first", R"({"op": "add", "path": "/a/-4", "value": 9})",
            R"({"a": [9, 1, 2, 3]})"),
        one("add beyond the front", R"({"op": "add", "path": "/a/-5", "value": 9})", std::nullopt,
            R"(add "/a/-5": "/a/-5": index out of range (array length 3))"),
        one("remove -1 removes the last", R"({"op": "remove", "path": "/a/-1"})",
            R"({"a": [1, 2]})"),
        one("remove -len removes the first", R"({"op": "remove", "path": "/a/-3"})",
            R"({"a": [2, 3]})"),
        one("remove beyond the front", R"({"op": "remove", "path": "/a/-4"})", std::nullopt,
            R"(remove "/a/-4": "/a/-4": index out of range (array length 3))"),
        one("replace -1", R"({"op": "replace", "path": "/a/-1", "value": 9})",
            R"({"a": [1, 2, 9]})"),
        one("replace -2", R"({"op": "replace", "path": "/a/-2", "value": 9})",
            R"({"a": [1, 9, 3]})"),
        one("replace beyond the front", R"({"op": "replace", "path": "/a/-4", "value": 9})",
            std::nullopt, R"(replace "/a/-4": "/a/-4": index out of range (array length 3))"),
        one("test -1 is the last", R"({"op": "test", "path": "/a/-1", "value": 3})", doc),
        one("test -3 is the first", R"({"op": "test", "path": "/a/-3", "value": 1})", doc),
        one("test -1 is not the first", R"({"op": "test", "path": "/a/-1", "value": 1})",
            std::nullopt, R"(test "/a/-1": value differs)"),
        one("move from -1 to the front", R"({"op": "move", "from": "/a/-1", "path": "/a/0"})",
            R"({"a": [3, 1, 2]})"),
        // The path counts in the array after the value left it: [2, 3], -1 appends.
        one("move to -1 appends after removal",
            R"({"op": "move", "from": "/a/0", "path": "/a/-1"})", R"({"a": [2, 3, 1]})"),
        one("move from beyond the front", R"({"op": "move", "from": "/a/-4", "path": "/b"})",
            std::nullopt,
            R"(move from "/a/-4" to "/b": "/a/-4": index out of range (array length 3))"),
        one("copy from -2 to -1", R"({"op": "copy", "from": "/a/-2", "path": "/a/-1"})",
            R"({"a": [1, 2, 3, 2]})"),
        one("copy from -1 to a member", R"({"op": "copy", "from": "/a/-1", "path": "/b"})",
            R"({"a": [1, 2, 3], "b": 3})"),
        one("negative index in the middle of a path",
            R"({"op": "add", "path": "/a/-1/x", "value": 9})", std::nullopt,
            R"(add "/a/-1/x": "/a/-1" is a number, not an object or array)"),
    });
}

// For every index, negative or not, the added value is found at the same index afterwards.
TEST(ApplyPatch, AddedValueIsFoundAtItsIndex) {
    // Indexes -4 through 3 cover every insert position of a length-3 array, from -(len+1) to len;
    // each add must grow it to 4, and the test at the same index, now counted in the longer array,
    // must find the value.
    const Json doc = Json::parse(R"({"a": [10, 20, 30]})");
    for (int i = -4; i <= 3; ++i) {
        const std::string path = "/a/" + std::to_string(i);
        auto out = run(doc, orso::format(R"([{"op": "add", "path": "%s", "value": "new"},
                                             {"op": "test", "path": "%s", "value": "new"}])",
                                         path, path));
        ASSERT_TRUE(out) << path << ": " << out.error().message();
        EXPECT_EQ((*out)["a"].size(), 4u) << path;
    }
}

TEST(ApplyPatch, MissingTargetsFail) {
    // An object, an array, a string and a null, to reach each kind of missing target.
    const std::string doc = R"({"a": {"b": 1}, "arr": [1, 2], "s": "text", "n": null})";
    // Each case is named by its own operation text.
    auto one = [&](std::string op, std::string error) {
        return Case{op, doc, "[" + op + "]", std::nullopt, std::move(error)};
    };
    // Errors name the prefix where resolution failed, such as "/x" when the parent itself is
    // absent, and "-" never names an element.
    runCases({
        one(R"({"op": "remove", "path": "/a/c"})", R"(remove "/a/c": "/a/c" does not exist)"),
        one(R"({"op": "remove", "path": "/x/c"})", R"(remove "/x/c": "/x" does not exist)"),
        one(R"({"op": "remove", "path": "/arr/2"})",
            R"(remove "/arr/2": "/arr/2": index out of range (array length 2))"),
        one(R"({"op": "remove", "path": "/arr/-"})",
            R"(remove "/arr/-": "/arr/-": index out of range (array length 2))"),
        one(R"({"op": "remove", "path": "/arr/x"})",
            R"(remove "/arr/x": "/arr/x": "x" is not an array index)"),
        one(R"({"op": "remove", "path": "/s/0"})",
            R"(remove "/s/0": "/s" is a string, not an object or array)"),
        one(R"({"op": "remove", "path": ""})", R"(remove "": cannot remove the whole document)"),
        one(R"({"op": "replace", "path": "/a/c", "value": 1})",
            R"(replace "/a/c": "/a/c" does not exist)"),
        one(R"({"op": "test", "path": "/a/c", "value": 1})",
            R"(test "/a/c": "/a/c" does not exist)"),
        one(R"({"op": "move", "from": "/a/c", "path": "/d"})",
            R"(move from "/a/c" to "/d": "/a/c" does not exist)"),
        one(R"({"op": "move", "from": "/a/c", "path": "/a/c"})",
            R"(move from "/a/c" to "/a/c": "/a/c" does not exist)"),
        one(R"({"op": "copy", "from": "/a/c", "path": "/d"})",
            R"(copy from "/a/c" to "/d": "/a/c" does not exist)"),
    });
}

TEST(ApplyPatch, AddNeedsAnExistingParent) {
    // add creates only the last token; every token before it must already exist as an object or
    // array.
    const std::string doc = R"({"interfaces": {}, "arr": [], "n": null, "t": true})";
    auto one = [&](std::string op, std::string error) {
        return Case{op, doc, "[" + op + "]", std::nullopt, std::move(error)};
    };
    runCases({
        one(R"({"op": "add", "path": "/traffic_policies/web", "value": {}})",
            R"(add "/traffic_policies/web": "/traffic_policies" does not exist)"),
        one(R"({"op": "add", "path": "/interfaces/wg0/peers/k", "value": {}})",
            R"(add "/interfaces/wg0/peers/k": "/interfaces/wg0" does not exist)"),
        one(R"({"op": "add", "path": "/arr/0/x", "value": 1})",
            R"(add "/arr/0/x": "/arr/0": index out of range (array length 0))"),
        one(R"({"op": "add", "path": "/n/x", "value": 1})",
            R"(add "/n/x": "/n" is null, not an object or array)"),
        one(R"({"op": "add", "path": "/t/x", "value": 1})",
            R"(add "/t/x": "/t" is a boolean, not an object or array)"),
        one(R"({"op": "copy", "from": "/interfaces", "path": "/x/y"})",
            R"(copy from "/interfaces" to "/x/y": "/x" does not exist)"),
    });
    // Creating the container first is how a patch reaches into a new one.
    runCases({{"container first", doc,
               R"([{"op": "add", "path": "/traffic_policies", "value": {}},
                   {"op": "add", "path": "/traffic_policies/web", "value": {"name": "web"}}])",
               R"({"interfaces": {}, "arr": [], "n": null, "t": true,
                   "traffic_policies": {"web": {"name": "web"}}})"}});
}

// The length and "-" both append; one past the length and leading zeros are refused.
TEST(ApplyPatch, AddToArrayAtLengthAndDashAppends) {
    runCases({
        {"at length", R"({"a": [1, 2]})", R"([{"op": "add", "path": "/a/2", "value": 3}])",
         R"({"a": [1, 2, 3]})"},
        {"dash", R"({"a": [1, 2]})", R"([{"op": "add", "path": "/a/-", "value": 3}])",
         R"({"a": [1, 2, 3]})"},
        {"dash on empty", R"({"a": []})", R"([{"op": "add", "path": "/a/-", "value": 3}])",
         R"({"a": [3]})"},
        {"beyond length", R"({"a": [1, 2]})", R"([{"op": "add", "path": "/a/3", "value": 3}])",
         std::nullopt, R"(add "/a/3": "/a/3": index out of range (array length 2))"},
        {"leading zero", R"({"a": [1, 2]})", R"([{"op": "add", "path": "/a/01", "value": 3}])",
         std::nullopt, R"(add "/a/01": "/a/01": "01" is not an array index)"},
        // On an object "-" and digits are plain member names.
        {"dash member", R"({"a": {}})",
         R"([{"op": "add", "path": "/a/-", "value": 1}, {"op": "add", "path": "/a/-1", "value": 2}])",
         R"({"a": {"-": 1, "-1": 2}})"},
    });
}

// The prefix test works on tokens, so /ab is a sibling of /a; moving onto itself is a no-op and
// moving to the root replaces the document.
TEST(ApplyPatch, MoveIntoItsOwnChildIsRefused) {
    runCases({
        {"child", R"({"a": {"b": {}}})", R"([{"op": "move", "from": "/a", "path": "/a/b/c"}])",
         std::nullopt,
         R"(move from "/a" to "/a/b/c": cannot move a value into one of its own children)"},
        {"root", R"({"a": {}})", R"([{"op": "move", "from": "", "path": "/a/x"}])", std::nullopt,
         R"(move from "" to "/a/x": cannot move a value into one of its own children)"},
        {"onto itself", R"({"a": 1, "b": 2})", R"([{"op": "move", "from": "/a", "path": "/a"}])",
         R"({"a": 1, "b": 2})"},
        {"sibling with a common prefix", R"({"a": 1, "ab": {}})",
         R"([{"op": "move", "from": "/a", "path": "/ab/x"}])", R"({"ab": {"x": 1}})"},
        {"to the root", R"({"a": {"x": 1}})", R"([{"op": "move", "from": "/a", "path": ""}])",
         R"({"x": 1})"},
    });
}

TEST(ApplyPatch, CopiesLargeSubtreesWhole) {
    Json doc = Json::object();
    Json& big = doc["big"] = Json::array();
    // Each element is an object, so the array is large in content as well as count.
    for (int i = 0; i < 100000; ++i) big.push_back({{"i", i}, {"s", "text"}});
    // Each copy of the whole document doubles it; no copy limit may stop that.
    std::string patch = "[";
    // Three copies of the whole document, into new root members c0, c1 and c2.
    for (int i = 0; i < 3; ++i) {
        patch += orso::format(R"(%s{"op": "copy", "from": "", "path": "/c%d"})", i ? "," : "", i);
    }
    // The last copy appends big to itself; the appended value is the array as it was before the
    // copy.
    patch += R"(, {"op": "copy", "from": "/big", "path": "/big/-"}])";
    auto copied = run(doc, patch);
    ASSERT_TRUE(copied) << copied.error().message();
    const Json& out = *copied;
    Json level = out;
    // Unwinds c2, c1, c0 in turn: each root copy holds the members present before it, so the sizes
    // are 4, 3 and 2, and c0 holds only big.
    for (int i = 2; i >= 0; --i) {
        ASSERT_EQ(level.size(), static_cast<std::size_t>(i + 2));
        Json inner = std::move(level["c" + std::to_string(i)]);
        level = std::move(inner);
    }
    EXPECT_TRUE(Equal(level["big"], doc["big"]));
    ASSERT_EQ(out["big"].size(), 100001u);
    // The last element equals the original array, since copy reads its source before adding.
    EXPECT_TRUE(Equal(out["big"].back(), doc["big"]));
    // The caller's document keeps its 100000 elements.
    EXPECT_EQ(doc["big"].size(), 100000u);
}

TEST(ApplyPatch, CopyIntoItsOwnChildCopiesTheOldValue) {
    // The source is read before the add, so b holds {k:1} rather than a value containing itself.
    runCases({{"copy into child", R"({"a": {"k": 1}})",
               R"([{"op": "copy", "from": "/a", "path": "/a/b"}])",
               R"({"a": {"k": 1, "b": {"k": 1}}})"}});
}

TEST(ApplyPatch, TestComparesValuesDeeply) {
    // big is the largest unsigned 64-bit value and neg is -1, which share a bit pattern, so signed
    // and unsigned values must still be told apart.
    const std::string doc =
        R"({"n": 1, "f": 1.5, "o": {"a": 1, "b": [1, {"c": null}]}, "s": "10", "z": 0,
            "big": 18446744073709551615, "neg": -1, "t": true})";
    // pass expects the document back unchanged; fail expects the value-differs text for that path.
    auto pass = [&](std::string path, std::string value) {
        return Case{path + " == " + value, doc,
                    R"([{"op": "test", "path": ")" + path + R"(", "value": )" + value + "}]", doc};
    };
    auto fail = [&](std::string path, std::string value) {
        return Case{path + " != " + value, doc,
                    R"([{"op": "test", "path": ")" + path + R"(", "value": )" + value + "}]",
                    std::nullopt, "test \"" + path + "\": value differs"};
    };
    // Numbers compare by value across integer and float forms (1, 1.0, 1e0; 0 and -0.0), objects
    // ignore member order, arrays do not, and strings never equal numbers.
    runCases({
        pass("/n", "1"),
        pass("/n", "1.0"),
        pass("/n", "1e0"),
        pass("/f", "1.5"),
        pass("/z", "-0.0"),
        pass("/big", "18446744073709551615"),
        pass("/o", R"({"b": [1, {"c": null}], "a": 1})"),
        pass("", doc),
        fail("/n", "\"1\""),
        fail("/s", "10"),
        fail("/n", "true"),
        fail("/t", "1"),
        fail("/big", "-1"),
        fail("/neg", "18446744073709551615"),
        fail("/f", "1"),
        fail("/o", R"({"a": 1})"),
        fail("/o", R"({"a": 1, "b": [1, {"c": null}], "x": 2})"),
        fail("/o", R"({"a": 1, "b": [{"c": null}, 1]})"),
        fail("/o", R"({"a": 1, "b": [1, {"c": false}]})"),
        fail("/o/b/1/c", "{}"),
    });
}

TEST(Equal, ComparesNumbersByValue) {
    struct Pair {
        std::string a, b;
        bool equal;
    };
    // Integers beyond 2^53 must not be rounded into a float: 9007199254740993 differs from
    // 9007199254740992.0, and 2^64-1 differs from 2^64.
    const Pair cases[] = {
        {"1", "1.0", true},
        {"-1", "-1.0", true},
        {"0", "-0.0", true},
        {"100000000000000000000", "1e20", true},
        {"9223372036854775807", "9223372036854775807", true},
        {"-9223372036854775808", "-9223372036854775808.0", true},
        {"18446744073709551615", "-1", false},
        {"9223372036854775808", "-9223372036854775808", false},
        {"9007199254740993", "9007199254740992.0", false},
        {"18446744073709551615", "18446744073709551616.0", false},
        {"1", "1.5", false},
        {"1", "\"1\"", false},
        {"null", "0", false},
        {"[]", "{}", false},
        {"\"a\"", "\"a\"", true},
    };
    for (const auto& c : cases) {
        const Json a = Json::parse(c.a), b = Json::parse(c.b);
        // Checked both ways, since Equal must give the same answer in either order.
        EXPECT_EQ(Equal(a, b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(Equal(b, a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(ApplyPatch, FailureKeepsDocumentAndNamesTheOperation) {
    // The last test fails, so the three steps before it must not show in any result and the
    // document stays as it was.
    const Json doc = Json::parse(R"({"a": 1, "list": [1, 2]})");
    const std::string before = doc.dump();
    auto out = run(doc, R"([{"op": "add", "path": "/b", "value": 2},
                            {"op": "remove", "path": "/list/0"},
                            {"op": "replace", "path": "/a", "value": 3},
                            {"op": "test", "path": "/a", "value": "secret-key"}])");
    ASSERT_FALSE(out);
    // Only the failing operation and the reason are given; the value it compared against is not
    // quoted.
    EXPECT_EQ(out.error().message(), R"(test "/a": value differs)");
    EXPECT_EQ(doc.dump(), before);

    // The same patch without the failing test shows the earlier steps did run on the copy.
    auto changed = run(doc, R"([{"op": "add", "path": "/b", "value": 2},
                                {"op": "remove", "path": "/list/0"},
                                {"op": "replace", "path": "/a", "value": 3}])");
    ASSERT_TRUE(changed) << changed.error().message();
    // The new member b comes after the existing ones in the dumped order.
    EXPECT_EQ(changed->dump(), R"({"a":3,"list":[2],"b":2})");
    EXPECT_EQ(doc.dump(), before);
}

// Nested arrays, `levels` deep.
Json nested(std::size_t levels) {
    // levels counts arrays: nested(1) is [] and nested(2) is [[]].
    Json v = Json::array();
    for (std::size_t i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
}

TEST(ApplyPatch, KeepsDocumentsWithinMaxDepth) {
    const Json doc = Json::parse(R"({"a": {}})");
    // Builds operations directly from a parsed pointer and a value, without decoding patch text.
    auto operation = [](Op op, std::string_view path, Json value) {
        return Operation{op, *ParsePointer(path), {}, std::move(value)};
    };
    // /b is one token, so a depth-99 value reaches exactly MaxDepth, 100 by the expected errors;
    // replacing the root with depth 100 also fits.
    auto fits = ApplyPatch(doc, {operation(Op::Add, "/b", nested(MaxDepth - 1)),
                                 operation(Op::Replace, "", nested(MaxDepth))});
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_TRUE(Equal(*fits, nested(MaxDepth)));

    // /a/b is two tokens, so 2 + 99 = 101 exceeds MaxDepth.
    auto deepAdd = ApplyPatch(doc, {operation(Op::Add, "/a/b", nested(MaxDepth - 1))});
    ASSERT_FALSE(deepAdd);
    EXPECT_EQ(deepAdd.error().message(),
              R"(add "/a/b": the document would nest deeper than 100 levels)");
    // /a is one token, so 1 + 100 = 101 exceeds MaxDepth.
    auto deepReplace = ApplyPatch(doc, {operation(Op::Replace, "/a", nested(MaxDepth))});
    ASSERT_FALSE(deepReplace);
    EXPECT_EQ(deepReplace.error().message(),
              R"(replace "/a": the document would nest deeper than 100 levels)");

    // Copying a value into itself deepens the document by one level each time.
    auto copies = [](int n) {
        std::string patch = "[";
        for (int i = 0; i < n; ++i) {
            patch += std::string(i ? "," : "") + R"({"op": "copy", "from": "/a", "path": "/a/a"})";
        }
        return patch + "]";
    };
    // The document starts two objects deep and each copy of /a into /a/a adds one level, so 98
    // copies reach 100 braces and a 99th is refused.
    auto deepest = run(doc, copies(MaxDepth - 2));
    ASSERT_TRUE(deepest) << deepest.error().message();
    // Every level is an object, so counting '{' counts the depth.
    const std::string text = deepest->dump();
    EXPECT_EQ(std::count(text.begin(), text.end(), '{'), static_cast<long>(MaxDepth));
    auto tooDeep = run(doc, copies(MaxDepth - 1));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().message(),
              R"(copy from "/a" to "/a/a": the document would nest deeper than 100 levels)");
}

TEST(ApplyPatch, KeepsMemberOrder) {
    // An add of a new member appends it, an add or replace of an existing one keeps its place, and
    // move removes before adding, so /y lands last while moving /z onto /m overwrites m where it
    // is.
    const std::string doc = R"({"z": 1, "a": 2, "m": 3})";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"op": "add", "path": "/b", "value": 4})", R"({"z":1,"a":2,"m":3,"b":4})"},
        {R"({"op": "add", "path": "/a", "value": 9})", R"({"z":1,"a":9,"m":3})"},
        {R"({"op": "replace", "path": "/z", "value": 9})", R"({"z":9,"a":2,"m":3})"},
        {R"({"op": "remove", "path": "/a"})", R"({"z":1,"m":3})"},
        {R"({"op": "move", "from": "/z", "path": "/y"})", R"({"a":2,"m":3,"y":1})"},
        {R"({"op": "move", "from": "/z", "path": "/m"})", R"({"a":2,"m":1})"},
        {R"({"op": "copy", "from": "/z", "path": "/c"})", R"({"z":1,"a":2,"m":3,"c":1})"},
        {R"({"op": "add", "path": "", "value": {"q": 1, "b": 2}})", R"({"q":1,"b":2})"},
        {R"({"op": "replace", "path": "", "value": [3, 1]})", R"([3,1])"},
    };
    for (const auto& [op, expected] : cases) {
        // Each case starts from a fresh parse of doc.
        auto out = run(Json::parse(doc), "[" + op + "]");
        ASSERT_TRUE(out) << op << ": " << out.error().message();
        // The dumped text is compared, so member order matters here, unlike in runCases.
        EXPECT_EQ(out->dump(), expected) << op;
    }
}

}  // namespace
}  // namespace vantra::jsonpatch
