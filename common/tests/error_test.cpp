/*
 * Checks orso::Error: the empty error is false with no message, cause or errno; two errors with
 * equal text are distinct while a copy matches under is; and an errno survives wrapping with
 * errorf's %w but not with %v.
 */
#include "orso/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "orso/format.h"

namespace {

TEST(Error, EmptyMeansNoError) {
    orso::Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.message(), "");
    EXPECT_FALSE(none.cause());
    EXPECT_EQ(none.errno_code(), 0);
    EXPECT_FALSE(none.is_errno(EEXIST));
    EXPECT_FALSE(orso::Error::from_errno(0));
}

TEST(Error, MessageAndIdentity) {
    orso::Error a("wait canceled");
    orso::Error b("wait canceled");
    orso::Error copy = a;
    EXPECT_TRUE(a);
    EXPECT_EQ(a.message(), "wait canceled");
    EXPECT_TRUE(copy.is(a));
    EXPECT_FALSE(b.is(a));  // same text, different error
}

TEST(Error, ErrnoThroughAChain) {
    struct Case {
        int code;
        const char* text;
    };
    for (const Case& c : {Case{EEXIST, "file exists"}, Case{ESRCH, "no such process"},
                          Case{ENOENT, "no such file or directory"}}) {
        orso::Error sys = orso::Error::from_errno(c.code);
        EXPECT_EQ(sys.message(), c.text);
        orso::Error chain =
            orso::errorf("addRoutes: %w", orso::errorf("route add %s: %w", "10.0.0.0/24", sys));
        EXPECT_EQ(chain.message(), std::string("addRoutes: route add 10.0.0.0/24: ") + c.text);
        EXPECT_TRUE(chain.is_errno(c.code));
        EXPECT_EQ(chain.errno_code(), c.code);
        // A code other than the wrapped one must not match.
        EXPECT_FALSE(chain.is_errno(c.code == EEXIST ? ESRCH : EEXIST));
    }
}

TEST(Error, ErrnoLostWithoutW) {
    orso::Error chain = orso::errorf("route add: %v", orso::Error::from_errno(EEXIST));
    EXPECT_EQ(chain.message(), "route add: file exists");
    // %v copies only the text, so the errno is no longer found.
    EXPECT_FALSE(chain.is_errno(EEXIST));
}

}  // namespace
