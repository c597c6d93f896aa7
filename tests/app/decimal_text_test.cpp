/*
 * Checks two text helpers against tables: stepping a fixed-width run of decimal digits up by one
 * with carry, and reading an int from the leading decimal part of a setting's text.
 */
#include "app/core/decimal_text.h"

#include <climits>

#include <gtest/gtest.h>

namespace {

TEST(DecimalTextTest, IncrementCarriesAndWrapsWithoutGrowing) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The width never changes: 99999 wraps to 00000. Any input that isn't purely digits, including
    // a leading space or sign, yields an empty string, and an empty input stays empty.
    constexpr Case kCases[] = {
        {"00000", "00001"}, {"00009", "00010"}, {"01999", "02000"}, {"99999", "00000"}, {"9", "0"},
        {"", ""},           {"12a45", ""},      {" 1234", ""},      {"-0001", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(IncrementDecimalText(c.in), c.out) << c.in;
    }
    // Empty text counts as decimal, which is why "" increments to "" rather than failing.
    EXPECT_EQ(IsDecimalText(""), 1);
    EXPECT_EQ(IsDecimalText("0123456789"), 1);
    EXPECT_EQ(IsDecimalText("1.0"), 0);
}

TEST(DecimalTextTest, ConfigNumbersReadTheDecimalPrefix) {
    struct Case {
        const char* in;
        int value;
    };
    // Leading whitespace and one sign are read, and parsing stops at the first non-digit, so 0x10
    // gives the 0 before the x. Out-of-range values clamp to INT_MAX or INT_MIN.
    constexpr Case kCases[] = {
        {"1", 1},
        {"  2", 2},
        {"\t+3", 3},
        {"-12", -12},
        {"7abc", 7},
        {"yes", 0},
        {"", 0},
        {"- 5", 0},
        {"0x10", 0},
        {"2147483647", INT_MAX},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"257", 257},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ReadConfigNumber(c.in), c.value) << c.in;
    }
}

}  // namespace
