/*
 * Passes a name through unchanged when every byte shows plainly, and otherwise rebuilds it byte by
 * byte in quotes with hex escapes.
 */
#include "host/base/message_text.h"

#include <algorithm>
#include <cstdio>

namespace host {

namespace {

bool ShowsAsItIs(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7E && c != '"' && c != '\\';
}

}  // namespace

std::string QuotedForMessage(std::string_view text, std::size_t limit) {
  std::string quoted = "\"";
  for (const char c : text.substr(0, limit)) {
    if (ShowsAsItIs(c)) {
      quoted += c;
    } else {
      char escaped[8];
      // Without the cast, a signed char 0xE9 would widen to a negative int and give FFFFFFE9, cut
      // short by the buffer.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      quoted += escaped;
    }
  }
  if (text.size() > limit) quoted += "...";
  return quoted + "\"";
}

std::string NameForMessage(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), ShowsAsItIs)) return std::string(name);
  return QuotedForMessage(name);
}

}  // namespace host
