/*
 * Judges host text by its form alone, without a lookup: a scan checks the labels, and inet_pton
 * decides the numeric addresses.
 */
#include "host/base/host_name.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace host {

namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  bool numeric = true;
  std::size_t start = 0;
  // The <= gives a trailing dot its own pass: for "a." start reaches 2, the size, and the empty
  // label there is refused.
  while (start <= host.size()) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
      if (!IsDigit(c)) numeric = false;
    }
    start = end + 1;
  }
  // "1.2.3" has only digit labels, so it goes on to inet_pton, which wants four parts and refuses
  // it; in "1.2.3.a" the letter clears numeric and it passes as a name.
  if (!numeric) return true;
  std::array<unsigned char, 4> ipv4{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), ipv4.data()) == 1;
}

bool IsIpv6Address(std::string_view host) {
  std::array<unsigned char, 16> ipv6{};
  return ::inet_pton(AF_INET6, std::string(host).c_str(), ipv6.data()) == 1;
}

}  // namespace host
