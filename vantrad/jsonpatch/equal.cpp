/*
 * Deep equality as "test" uses it. Numbers compare by value whether stored as unsigned, signed or
 * float, arrays compare element by element in order, and objects compare as sorted member lists,
 * so order is ignored. Other types fall to the library's ==. numbersEqual turns integers into a
 * sign and magnitude so mixed kinds compare without overflow.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "jsonpatch/patch.h"

namespace vantra::jsonpatch {

namespace {

// An integer of either stored kind, compared by value.
struct Integer {
    // Zero is always stored with negative false, so the defaulted == holds for equal values.
    bool negative = false;
    std::uint64_t magnitude = 0;

    bool operator==(const Integer&) const = default;
};

Integer integerOf(const Json& v) {
    if (v.is_number_unsigned()) return {false, v.get<std::uint64_t>()};
    const auto n = v.get<std::int64_t>();
    // Negated in unsigned arithmetic, which also covers the smallest int64.
    if (n < 0) return {true, 0 - static_cast<std::uint64_t>(n)};
    return {false, static_cast<std::uint64_t>(n)};
}

bool floatEqualsInteger(double f, const Integer& i) {
    // trunc of NaN is NaN, which is unequal to itself; infinities pass here but fail the limit
    // check.
    if (std::trunc(f) != f) return false;  // fractions, and NaN
    // 2^64: beyond it (and below -2^64) no integer of 64 bits can be equal.
    constexpr double limit = 18446744073709551616.0;
    // Must precede the cast below, which is defined only for values under 2^64; -0.0 then counts
    // as non-negative and equals 0.
    if (std::fabs(f) >= limit) return false;
    const bool negative = f < 0;
    if (negative != i.negative) return false;
    return static_cast<std::uint64_t>(std::fabs(f)) == i.magnitude;
}

bool numbersEqual(const Json& a, const Json& b) {
    const bool aFloat = a.is_number_float();
    const bool bFloat = b.is_number_float();
    // Plain double ==, so NaN never equals NaN.
    if (aFloat && bFloat) return a.get<double>() == b.get<double>();
    if (aFloat) return floatEqualsInteger(a.get<double>(), integerOf(b));
    if (bFloat) return floatEqualsInteger(b.get<double>(), integerOf(a));
    return integerOf(a) == integerOf(b);
}

using Member = std::pair<std::string_view, const Json*>;

std::vector<Member> sortedMembers(const Json& object) {
    std::vector<Member> members;
    members.reserve(object.size());
    // The views point into the object's own keys and stay valid only while that object lives.
    for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), &*it);
    std::sort(members.begin(), members.end(),
              [](const Member& x, const Member& y) { return x.first < y.first; });
    return members;
}

}  // namespace

bool Equal(const Json& a, const Json& b) {
    // Checked before types, because 1 and 1.0 are stored as different number types.
    if (a.is_number() && b.is_number()) return numbersEqual(a, b);
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        // The four-iterator form also fails on unequal lengths.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), Equal);
    }
    if (a.is_object()) {
        // Member order carries no meaning in a comparison.
        if (a.size() != b.size()) return false;
        const auto x = sortedMembers(a);
        const auto y = sortedMembers(b);
        return std::equal(x.begin(), x.end(), y.begin(), [](const Member& m, const Member& n) {
            return m.first == n.first && Equal(*m.second, *n.second);
        });
    }
    // Remaining same-type values (null, booleans, strings) use the library's equality.
    return a == b;
}

}  // namespace vantra::jsonpatch
