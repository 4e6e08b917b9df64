#pragma once
// Conversion of a decimal text to Real6.
//
// Syntax: blanks (character 32 only), an optional sign, digits with an
// optional point ("12", "12.", ".5", "." are numbers), an optional exponent
// part (E or e, an optional sign, then decimal digits or "$" and hexadecimal
// digits, within -63..63), and nothing after. The value is the nearest Real6
// to digits * 10^p, p being the exponent part less the number of digits
// after the point; a magnitude below the smallest one is zero.

#include <cstdint>

#include "platform/real6.h"
#include "platform/string255.h"

struct ParseResult {
  Real6 value;
  // 0 when converted; otherwise the 1-based index of the first character
  // that does not fit (length + 1 when the text ends too early), and value
  // is zero. A range error is reported just after what was read when it
  // was found.
  std::uint16_t error_position = 0;
};

ParseResult ParseDecimal(const String255& text);
