#pragma once
// Decimal text of a Real6 and of a 32-bit integer, with a minimum width:
// shorter texts get blanks in front, longer ones are never cut.

#include <cstdint>

#include "platform/real6.h"
#include "platform/string255.h"

// decimals >= 0: fixed point with min(decimals, 11) decimals, rounded
// halfway away from zero but to at most 11 significant digits (the
// positions beyond print as 0); the decision uses the value's first 12
// significant digits. A negative value shows "-" even when every digit is 0.
// decimals < 0: exponent form with n = width - 6 significant digits (2 to
// 11): a blank or "-", d.ddd, "E", the sign and two digits of the power.
String255 FormatFixed(Real6 value, std::int16_t width, std::int16_t decimals);

// The value's digits after a "-" when negative, every int32 included.
String255 FormatInteger(std::int32_t value, std::int16_t width);
