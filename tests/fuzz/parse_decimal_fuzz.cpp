// libFuzzer target of ParseDecimal. For every input of up to 255 bytes:
// no crash or undefined behaviour; accepted exactly when a regular
// expression of the syntax matches; a syntax error reported at the first
// character that no valid text can continue with (unless the digits grew
// beyond the largest magnitude before it); for accepted texts, the range
// errors and the value as the GMP model wants them. Converted values are
// also printed and the texts judged by the model.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "platform/decimal_format.h"
#include "platform/decimal_parse.h"
#include "tests/platform/real6_oracle.h"

namespace {

const std::regex& Syntax() {
  static const std::regex syntax(
      R"( *[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]*)([Ee][+-]?([0-9]+|\$[0-9A-Fa-f]+))?)");
  return syntax;
}

bool Matches(const std::string& text) { return std::regex_match(text, Syntax()); }

// A prefix that some valid text starts with: every such prefix completes
// with at most one more digit.
bool Continues(const std::string& prefix) { return Matches(prefix) || Matches(prefix + "0"); }

// The 1-based position of the first character that no valid text can
// continue with; length + 1 when the text ends too early. Continuing
// prefixes are closed under shortening, so a binary search finds it.
int SyntaxErrorPosition(const std::string& text) {
  std::size_t good = 0;
  std::size_t bad = text.size() + 1;
  while (bad - good > 1) {
    const std::size_t mid = (good + bad) / 2;
    (Continues(text.substr(0, mid)) ? good : bad) = mid;
  }
  return static_cast<int>(good) + 1;
}

// The position just after the digit at which the number's digits read so
// far exceed the largest magnitude, or 0; only the part before `end` counts.
int DigitOverflowPosition(const std::string& text, std::size_t end) {
  mpz_class read = 0;
  for (std::size_t k = 0; k < end && text[k] != 'e' && text[k] != 'E'; ++k) {
    if (text[k] < '0' || text[k] > '9') continue;
    read = read * 10 + (text[k] - '0');
    if (read > oracle::LargestMagnitude()) return static_cast<int>(k) + 2;
  }
  return 0;
}

// The parts of a text that matches the syntax.
oracle::DecimalParts PartsOf(const std::string& text) {
  oracle::DecimalParts parts;
  std::size_t i = text.find_first_not_of(' ');
  if (text[i] == '+' || text[i] == '-') parts.negative = text[i++] == '-';
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      point = true;
    } else {
      parts.digits += text[i];
      if (point) ++parts.after_point;
    }
  }
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    const int base = text[i] == '$' ? 16 : 10;
    if (base == 16) ++i;
    const mpz_class exponent(text.substr(i), base);
    // Any value beyond 10^6 is as far out of range as 10^6.
    const long capped = exponent > 1000000 ? 1000000L : exponent.get_si();
    parts.exponent_part = negative ? -capped : capped;
  }
  return parts;
}

[[noreturn]] void Fail(const std::string& text, const std::string& why) {
  std::fprintf(stderr, "ParseDecimal(\"%s\"): %s\n", text.c_str(), why.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > String255::kCapacity) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ParseResult result = ParseDecimal(String255(text));

  if (!Matches(text)) {
    const int syntax = SyntaxErrorPosition(text);
    const int overflow = DigitOverflowPosition(text, static_cast<std::size_t>(syntax - 1));
    const int want = overflow != 0 ? overflow : syntax;
    if (result.error_position != want || result.value != Real6{}) {
      Fail(text, "got " + oracle::Show(result.value) + " error " +
                     std::to_string(result.error_position) + ", want error " +
                     std::to_string(want));
    }
    return 0;
  }
  const std::string verdict = oracle::JudgeParse(text, PartsOf(text), result);
  if (!verdict.empty()) Fail(text, verdict);
  if (result.error_position == 0) {
    for (const std::int16_t decimals : {0, 2, 11, -1}) {
      const String255 shown = FormatFixed(result.value, 8, decimals);
      const std::string judged =
          oracle::JudgeFormat(result.value, 8, decimals, std::string(shown.view()));
      if (!judged.empty()) {
        Fail(text, "FormatFixed with " + std::to_string(decimals) + ": " + judged);
      }
    }
  }
  return 0;
}
