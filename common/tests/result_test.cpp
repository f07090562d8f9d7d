/*
 * Tests orso::Result, which holds either a value or an Error. ok() and the bool conversion agree,
 * an empty Error still counts as failure with a fixed message, and a move-only value can be taken
 * out.
 */
#include "orso/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

orso::Result<std::string> greetingOrError(bool fail) {
    if (fail) return orso::Error("no greeting");
    return std::string("hello");
}

TEST(Result, ValueOrError) {
    orso::Result<std::string> good = greetingOrError(false);
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(good);
    EXPECT_FALSE(good.error());
    EXPECT_EQ(*good, "hello");
    EXPECT_EQ(good->size(), 5u);

    orso::Result<std::string> bad = greetingOrError(true);
    EXPECT_FALSE(bad.ok());
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "no greeting");
}

TEST(Result, EmptyErrorIsNeverSuccess) {
    orso::Result<int> r{orso::Error()};
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "result without a value or an error");
}

TEST(Result, MovesItsValueOut) {
    orso::Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
    ASSERT_TRUE(r);
    // Dereferencing an rvalue Result yields its value by move, which a unique_ptr needs.
    std::unique_ptr<int> taken = *std::move(r);
    EXPECT_EQ(*taken, 7);
}

}  // namespace
