/*
 * Decimal text helpers for the counters and config.ini values, working on the characters
 * themselves so a counter keeps its digit count.
 */
#include "app/core/decimal_text.h"

#include <climits>
#include <cstdint>

int IsDecimalText(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
    }
    return 1;
}

std::string IncrementDecimalText(std::string_view text) {
    if (!IsDecimalText(text)) {
        return std::string();
    }
    std::string result(text);
    // Carries from the rightmost digit: "00199" becomes "00200". The empty text skips the loop and
    // comes back empty.
    for (size_t i = result.size(); i-- > 0;) {
        if (result[i] != '9') {
            ++result[i];
            return result;
        }
        result[i] = '0';
    }
    return result;  // every digit was 9: all zeros, same length
}

int ReadConfigNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 keeps the value from overflowing on long digit runs. It also lets
        // "-2147483648" end exactly at INT_MIN, while a positive value that large clamps to
        // INT_MAX below.
        if (value > static_cast<int64_t>(INT_MAX) + 1) {
            value = static_cast<int64_t>(INT_MAX) + 1;  // saturated; keep reading digits
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}
