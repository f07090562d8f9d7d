/*
 * Checks Backoff four ways: against worked values of the reference formula, against the
 * half-to-one-and-a-half band of the doubling delay under the cap for a sweep of random numbers,
 * after so many attempts that the exponent is clamped, and with no randomisation, where delays
 * double exactly.
 */
#include "backoff.h"

#include <gtest/gtest.h>

namespace vantra::socketio_client {
namespace {

using std::chrono::milliseconds;

struct Step {
    double random;
    long expected_ms;
};

// Values of the JavaScript client's formula (1000 ms, factor 2, jitter 0.5, max 5000 ms): the
// deviation is floor(random * 0.5 * ms), subtracted when floor(random * 10) is even.
TEST(Backoff, FollowsTheReferenceFormula) {
    Backoff backoff(milliseconds(1000), milliseconds(5000), 0.5);
    const Step steps[] = {
        {0.0, 1000},     // attempt 0: no deviation
        {0.0625, 1938},  // 2000 - floor(0.03125 * 2000); floor(0.625) is even
        {0.1875, 4375},  // 4000 + 375; floor(1.875) is odd
        {0.25, 5000},    // 8000 - 1000, capped
        {0.875, 5000},   // 16000 - 7000, capped
        {0.9375, 5000},  // 32000 + 15000, capped
    };
    for (const auto& step : steps) {
        EXPECT_EQ(backoff.Next(step.random).count(), step.expected_ms) << step.random;
    }
    EXPECT_EQ(backoff.Attempts(), 6u);
    backoff.Reset();
    EXPECT_EQ(backoff.Attempts(), 0u);
    EXPECT_EQ(backoff.Next(0.375).count(), 1187);   // 1000 + floor(187.5)
    EXPECT_EQ(backoff.Next(0.4375).count(), 1563);  // 2000 - floor(437.5)
}

TEST(Backoff, StaysWithinHalfOfTheDoublingDelayAndTheCap) {
    // Steps of 0.013 give 77 random values from 0 to 0.988. Each value gets a fresh Backoff, so
    // its attempt count starts at 0.
    for (double random = 0; random < 1; random += 0.013) {
        Backoff backoff(milliseconds(1000), milliseconds(5000), 0.5);
        double base = 1000;
        for (int attempt = 0; attempt < 12; ++attempt, base *= 2) {
            const auto ms = backoff.Next(random).count();
            // Subtracting floor(random * 0.5 * ms) never takes the delay below half of ms for a
            // random below 1. The cap bounds both ends once the doubled base passes 5000.
            EXPECT_GE(ms, std::min(base * 0.5, 5000.0) - 1) << random << " " << attempt;
            EXPECT_LE(ms, std::min(base * 1.5, 5000.0)) << random << " " << attempt;
        }
    }
}

TEST(Backoff, ManyAttemptsNeverCollapseToZero) {
    Backoff backoff(milliseconds(1000), milliseconds(5000), 0.5);
    // After 5000 attempts the exponent stays clamped at 31, so the base is 1000 * 2^31 ms and
    // stays finite. Even with the largest deviation subtracted, as for 0.875 (floor(8.75) is
    // even), the result stays far above the 5000 ms cap.
    for (int attempt = 0; attempt < 5000; ++attempt) backoff.Next(0.5);
    EXPECT_EQ(backoff.Next(0.0).count(), 5000);
    EXPECT_EQ(backoff.Next(0.5).count(), 5000);
    EXPECT_EQ(backoff.Next(0.875).count(), 5000);
}

TEST(Backoff, WithoutRandomisationDoublesExactly) {
    Backoff backoff(milliseconds(100), milliseconds(1000), 0);
    // With a factor of 0 the random argument is ignored: 100, 200, 400 and 800 ms, then 1600 and
    // 3200 are capped to 1000.
    const long expected[] = {100, 200, 400, 800, 1000, 1000};
    for (const long ms : expected) EXPECT_EQ(backoff.Next(0.7).count(), ms);
}

}  // namespace
}  // namespace vantra::socketio_client
