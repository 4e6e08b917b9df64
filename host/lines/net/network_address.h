#pragma once
// A serial device server's address as TEPLOTA_COMn gives it:
// rfc2217://HOST:PORT (Telnet with the COM port option) or socket://HOST:PORT
// (the TCP stream is the line). HOST is a name, an IPv4 address or an IPv6
// address in brackets; PORT is 1 to 65535. The value comes from outside the
// program, so it is taken strictly: nothing before the scheme, no user,
// path, options or spaces, and a malformed one is refused with what is wrong.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/base/host_error.h"
#include "host/base/host_name.h"
#include "host/base/message_text.h"

namespace host {

enum class NetworkScheme : std::uint8_t { kRaw, kRfc2217 };

struct NetworkAddress {
  NetworkScheme scheme = NetworkScheme::kRaw;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

// Whether a TEPLOTA_COMn value is meant as an address: it starts with a
// scheme and "://". A device whose path looks like that is reached as
// ./NAME.
bool LooksLikeNetworkAddress(std::string_view value);

// The address, or an error such as
//   malformed address "rfc2217://host": the port is missing
Result<NetworkAddress> ParseNetworkAddress(std::string_view text);

// "rfc2217://[::1]:4000": the address as users write it.
std::string DescribeNetworkAddress(const NetworkAddress& address);

}  // namespace host
