#pragma once
// Host names and addresses as users write them in the program's settings,
// taken strictly since they come from outside: a name of dot-separated
// labels, a dotted-quad IPv4 address, or an IPv6 address (which a setting
// writes in brackets). Quoting them for a message is message_text.h's.

#include <cstddef>
#include <string>
#include <string_view>

#include "host/base/message_text.h"

namespace host {

// A name of dot-separated labels of letters, digits and inner hyphens; one
// made of digits and dots only must be a dotted-quad IPv4 address (no
// shortened or octal forms that a resolver would read another way).
bool IsHostName(std::string_view host);

// An IPv6 address, without brackets.
bool IsIpv6Address(std::string_view host);

}  // namespace host
