#pragma once
// The counters' text arithmetic: each counter is the text of its label, a fixed number of
// decimal digits that wraps to all zeros instead of growing.

#include <string>
#include <string_view>

// 1 when every character is one of "0123456789" (also for the empty text), else 0.
int IsDecimalText(std::string_view text);

// The text plus one, keeping its length: a text that is not all decimal digits gives the
// empty text; all nines give all zeros ("99999" -> "00000", "" -> "").
std::string IncrementDecimalText(std::string_view text);

// A config.ini number: a decimal integer prefix of the value. Leading blanks and one sign
// are allowed, reading stops at the first character that is not a digit, no digits (also
// the empty text) read as 0, and values beyond the 32-bit range saturate.
int ReadConfigNumber(std::string_view text);
