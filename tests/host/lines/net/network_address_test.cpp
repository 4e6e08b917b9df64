/*
 * Pins down which texts are taken as network addresses for a serial line, and what the user is
 * told about the rest. Good texts are parsed, compared field by field and described again, which
 * must give back the same text. Bad ones must fail with one error kind and a message that quotes
 * the input and ends in the exact reason. The last two tests cover the quoting by itself and the
 * quicker check that tells an address from a device path.
 */
#include "host/lines/net/network_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using host::NetworkAddress;
using host::NetworkScheme;

struct GoodCase {
  const char* text;
  NetworkAddress expected;
};

class NetworkAddressGood : public testing::TestWithParam<GoodCase> {};

// The round trip also covers brackets: "[::1]" is held as the bare host "::1", and the description
// has to put them back.
TEST_P(NetworkAddressGood, TakesTheHostAndPort) {
  const GoodCase& c = GetParam();
  auto parsed = host::ParseNetworkAddress(c.text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed.value(), c.expected);
  EXPECT_EQ(host::DescribeNetworkAddress(parsed.value()), c.text);
}

// Ports 1 and 65535 are the two ends of the range. In "[fe80::1:2]:7" the colons inside the
// brackets belong to the host, and only the one after them starts the port.
INSTANTIATE_TEST_SUITE_P(
    Addresses, NetworkAddressGood,
    testing::Values(GoodCase{"rfc2217://127.0.0.1:4000", {NetworkScheme::kRfc2217, "127.0.0.1", 4000}},
                    GoodCase{"socket://127.0.0.1:1", {NetworkScheme::kRaw, "127.0.0.1", 1}},
                    GoodCase{"rfc2217://devices.example.org:65535",
                             {NetworkScheme::kRfc2217, "devices.example.org", 65535}},
                    GoodCase{"socket://ser2net-box:2001", {NetworkScheme::kRaw, "ser2net-box", 2001}},
                    GoodCase{"rfc2217://[::1]:4000", {NetworkScheme::kRfc2217, "::1", 4000}},
                    GoodCase{"socket://[fe80::1:2]:7", {NetworkScheme::kRaw, "fe80::1:2", 7}},
                    GoodCase{"socket://localhost:23", {NetworkScheme::kRaw, "localhost", 23}}));

struct BadCase {
  const char* text;
  const char* why;  // what the message must end with
};

// GoogleTest finds this by argument lookup and uses it to print the parameter. Quoting keeps the
// newline and the non-ASCII bytes of some cases out of the test output.
void PrintTo(const BadCase& c, std::ostream* out) { *out << host::QuotedForMessage(c.text); }

class NetworkAddressBad : public testing::TestWithParam<BadCase> {};

TEST_P(NetworkAddressBad, IsRefusedWithTheReason) {
  const BadCase& c = GetParam();
  const auto parsed = host::ParseNetworkAddress(c.text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, host::ErrorKind::kUnsupported);
  EXPECT_EQ(parsed.error().message, "malformed address " + host::QuotedForMessage(c.text) + ": " + c.why);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NetworkAddressBad,
    testing::Values(BadCase{"tcp://127.0.0.1:4000", "the scheme must be rfc2217:// or socket://"},
                    BadCase{"RFC2217://127.0.0.1:4000", "the scheme must be rfc2217:// or socket://"},
                    BadCase{"rfc2217://127.0.0.1", "the port is missing"},
                    BadCase{"rfc2217://127.0.0.1:", "the port is missing"},
                    BadCase{"rfc2217://:4000", "the host is missing"},
                    BadCase{"rfc2217://", "the port is missing"},
                    BadCase{"socket://host:0", "the port must be a number from 1 to 65535"},
                    BadCase{"socket://host:65536", "the port must be a number from 1 to 65535"},
                    BadCase{"socket://host:123456", "the port must be a number from 1 to 65535"},
                    BadCase{"socket://host:+80", "the port must be a number from 1 to 65535"},
                    BadCase{"socket://host:0x50", "the port must be a number from 1 to 65535"},
                    BadCase{"socket://host:http", "the port must be a number from 1 to 65535"},
                    BadCase{"socket://host:80/path", "nothing may follow the port (no path or options)"},
                    BadCase{"rfc2217://host:80?ign_set_control", "nothing may follow the port (no path or options)"},
                    BadCase{"socket://user@host:80", "a user name is not taken"},
                    BadCase{"socket://ho st:80", "it holds a space or a character that is not plain ASCII"},
                    BadCase{"socket://host:80\n", "it holds a space or a character that is not plain ASCII"},
                    BadCase{"socket://h\xC3\xA9:80", "it holds a space or a character that is not plain ASCII"},
                    BadCase{"socket://$(reboot):80", "the host is neither a name nor an IPv4 address"},
                    BadCase{"socket://-host:80", "the host is neither a name nor an IPv4 address"},
                    BadCase{"socket://host..lan:80", "the host is neither a name nor an IPv4 address"},
                    BadCase{"socket://127.1:80", "the host is neither a name nor an IPv4 address"},
                    BadCase{"socket://256.0.0.1:80", "the host is neither a name nor an IPv4 address"},
                    BadCase{"socket://::1:80", "an IPv6 address must be written in brackets"},
                    BadCase{"socket://[::1:80", "the IPv6 address has no closing bracket"},
                    BadCase{"socket://[127.0.0.1]:80", "the part in brackets is not an IPv6 address"},
                    BadCase{"socket://[::1]", "the port is missing"},
                    BadCase{"socket://[::1]80", "a colon must follow the bracket"}));

TEST(NetworkAddress, MessagesShowOnlyPrintableText) {
  // The quote and the backslash are escaped as well as ESC, so a quote inside the text cannot pass
  // for its end, nor a typed \x1B for a real one.
  EXPECT_EQ(host::QuotedForMessage("a\x1B[2J\"\\b"), "\"a\\x1B[2J\\x22\\x5Cb\"");
  // The limit of 3 counts characters of the text; the dots that mark the cut come on top, inside
  // the quotes.
  EXPECT_EQ(host::QuotedForMessage("abcdef", 3), "\"abc...\"");
}

TEST(NetworkAddress, ValuesWithASchemeAreAddresses) {
  for (const char* address : {"rfc2217://x:1", "socket://x:1", "tcp://x:1", "rfc2217://"}) {
    EXPECT_TRUE(host::LooksLikeNetworkAddress(address)) << address;
  }
  // Holding "://" is not enough: a slash or a dot before it makes a path, and "://x" has no scheme
  // at all.
  for (const char* path : {"/dev/ttyUSB0", "./rfc2217://x:1", "://x", "/tmp/a://b", "sim"}) {
    EXPECT_FALSE(host::LooksLikeNetworkAddress(path)) << path;
  }
}

}  // namespace
