#include "host/lines/net/network_address.h"

#include <algorithm>

namespace host {

namespace {

constexpr std::string_view kSeparator = "://";

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool LooksLikeNetworkAddress(std::string_view value) {
  const std::size_t at = value.find(kSeparator);
  return at != std::string_view::npos && at > 0 &&
         std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(at), IsSchemeChar);
}

Result<NetworkAddress> ParseNetworkAddress(std::string_view text) {
  auto malformed = [&](std::string_view why) {
    return Error{ErrorKind::kUnsupported, "malformed address " + QuotedForMessage(text) + ": " + std::string(why)};
  };
  NetworkAddress address;
  std::string_view rest = text;
  if (rest.starts_with("rfc2217://")) {
    address.scheme = NetworkScheme::kRfc2217;
    rest.remove_prefix(10);
  } else if (rest.starts_with("socket://")) {
    address.scheme = NetworkScheme::kRaw;
    rest.remove_prefix(9);
  } else {
    return malformed("the scheme must be rfc2217:// or socket://");
  }
  for (const char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return malformed("it holds a space or a character that is not plain ASCII");
  }
  if (rest.find('@') != std::string_view::npos) return malformed("a user name is not taken");
  const std::size_t stop = rest.find_first_of("/?#");
  if (stop != std::string_view::npos) return malformed("nothing may follow the port (no path or options)");

  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return malformed("the IPv6 address has no closing bracket");
    // In "[::1]:4000" the closing bracket is at 4, so the three characters from 1 are the host.
    address.host = std::string(rest.substr(1, close - 1));
    if (!IsIpv6Address(address.host)) return malformed("the part in brackets is not an IPv6 address");
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return malformed(rest.empty() ? "the port is missing" : "a colon must follow the bracket");
    port = rest.substr(1);
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:4000"; the colon still in it
    // then brings the message about brackets.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return malformed("the port is missing");
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return malformed("the host is missing");
    if (host.find(':') != std::string_view::npos) return malformed("an IPv6 address must be written in brackets");
    if (!IsHostName(host)) return malformed("the host is neither a name nor an IPv4 address");
    address.host = std::string(host);
    port = rest.substr(colon + 1);
  }
  if (port.empty()) return malformed("the port is missing");
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
  // range check. Leading zeros count: "00080" is 80, "000080" is refused.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) {
    return malformed("the port must be a number from 1 to 65535");
  }
  unsigned value = 0;
  for (const char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 65535) return malformed("the port must be a number from 1 to 65535");
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

std::string DescribeNetworkAddress(const NetworkAddress& address) {
  std::string text = address.scheme == NetworkScheme::kRfc2217 ? "rfc2217://" : "socket://";
  // A parsed host holds a colon only if it came in brackets, so the colon alone decides.
  const bool brackets = address.host.find(':') != std::string::npos;
  text += brackets ? "[" + address.host + "]" : address.host;
  return text + ":" + std::to_string(address.port);
}

}  // namespace host
