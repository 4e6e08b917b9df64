// Names in messages: a message goes to a terminal, so a name that holds a
// byte that would act there (Esc, BEL, a C1 byte of an 8-bit terminal) is
// quoted with those bytes spelled out; an ordinary name stays as it is.

#include "host/base/message_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "host/base/host_error.h"

namespace {

struct NameCase {
  std::string name;
  std::string shown;
};

TEST(MessageTextTest, NamesThatWouldActOnATerminalAreQuoted) {
  const NameCase cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XY-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9XY-if00-port0"},
      {"/home/me/my thermometer", "/home/me/my thermometer"},
      {"", ""},
      {"/dev/\x1B]0;X\a\x1B[2J", "\"/dev/\\x1B]0;X\\x07\\x1B[2J\""},
      {"/dev/tty\r\nteplota: fake line", "\"/dev/tty\\x0D\\x0Ateplota: fake line\""},
      {"/dev/\x9B" "2J", "\"/dev/\\x9B2J\""},
      {"/home/ji\xC5\x99\xC3\xAD/t", "\"/home/ji\\xC5\\x99\\xC3\\xAD/t\""},
      {"a\"b", "\"a\\x22b\""},
      {"a\\b", "\"a\\x5Cb\""},
      {"a\x7F", "\"a\\x7F\""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(host::NameForMessage(c.name), c.shown);
  }
}

TEST(MessageTextTest, ErrorsFromErrnoQuoteThePathWhereItWouldAct) {
  EXPECT_EQ(host::ErrorFromErrno("cannot open", "/dev/ttyUSB0", ENOENT).message,
            "cannot open /dev/ttyUSB0: No such file or directory");
  EXPECT_EQ(host::ErrorFromErrno("cannot open", "/dev/\x1B[2J", ENOENT).message,
            "cannot open \"/dev/\\x1B[2J\": No such file or directory");
}

TEST(MessageTextTest, LongQuotedNamesAreCut) {
  const std::string long_name = "/dev/\x1B" + std::string(300, 'a');
  const std::string shown = host::NameForMessage(long_name);
  EXPECT_EQ(shown, "\"/dev/\\x1B" + std::string(194, 'a') + "...\"");
}

}  // namespace
