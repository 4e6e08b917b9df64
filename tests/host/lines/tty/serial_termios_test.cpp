/*
 * Checks the translation from UART line settings to termios flags and speeds, on plain structures
 * with no device open. Raw mode is tried on a structure with the unwanted flags set, framing on
 * both empty and full flag sets, and speeds on divisors with and without a standard rate. The last
 * tests go the other way, from speeds and settings to numbers and text.
 */
#include <gtest/gtest.h>

#include <termios.h>

#include "host/lines/tty/serial_termios.h"
#include "machine/uart8250.h"

namespace {

using machine::LineSettings;
using machine::Parity;

// Sets the flags that raw mode has to clear, and leaves out CLOCAL and CREAD, which it has to add.
// VMIN and VTIME also differ from the expected values, so a field left untouched shows up.
termios Cooked() {
  termios t{};
  t.c_iflag = ICRNL | IXON | IXOFF | BRKINT | INPCK | ISTRIP | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ECHO | ECHOE | ICANON | ISIG | IEXTEN;
  t.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  return t;
}

TEST(SerialTermios, RawModeTranslatesNothingAndNeverWaits) {
  termios t = Cooked();
  host::MakeRaw(t);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | BRKINT | INPCK | ISTRIP | IMAXBEL), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  // One byte satisfies a read at once; O_NONBLOCK gives EAGAIN when there is none.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(SerialTermios, RawModeKeepsHangupOnCloseAsFound) {
  for (const tcflag_t hupcl : {tcflag_t{0}, tcflag_t{HUPCL}}) {
    termios t = Cooked();
    t.c_cflag = (t.c_cflag & ~HUPCL) | hupcl;
    host::MakeRaw(t);
    EXPECT_EQ(t.c_cflag & HUPCL, hupcl);
  }
}

struct FramingCase {
  int data_bits;
  Parity parity;
  int stop_bits;
  tcflag_t expected;  // within kFramingFlags
};

class SerialFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(SerialFraming, SetsSizeParityAndStopBits) {
  const FramingCase& c = GetParam();
  LineSettings settings;
  settings.data_bits = c.data_bits;
  settings.parity = c.parity;
  settings.stop_bits = c.stop_bits;
  // Starting from both no framing flags and all of them shows that SetFraming clears as well as
  // sets: from the full set, 8N1 must come down to CS8 alone.
  for (const tcflag_t before : {tcflag_t{0}, host::kFramingFlags}) {
    termios t{};
    t.c_cflag = before | CREAD;
    host::SetFraming(t, settings);
    EXPECT_EQ(t.c_cflag & host::kFramingFlags, c.expected) << host::DescribeSettings(settings);
    EXPECT_TRUE(t.c_cflag & CREAD) << "other bits stay";
  }
}

// CMSPAR turns parity into a constant bit and PARODD then picks its value: set for mark, clear for
// space.
INSTANTIATE_TEST_SUITE_P(
    SerialFramings, SerialFraming,
    ::testing::Values(FramingCase{8, Parity::kNone, 1, CS8}, FramingCase{7, Parity::kEven, 1, CS7 | PARENB},
                      FramingCase{7, Parity::kOdd, 1, CS7 | PARENB | PARODD},
                      FramingCase{7, Parity::kMark, 1, CS7 | PARENB | CMSPAR | PARODD},
                      FramingCase{7, Parity::kSpace, 1, CS7 | PARENB | CMSPAR},
                      FramingCase{7, Parity::kEven, 2, CS7 | PARENB | CSTOPB},
                      FramingCase{6, Parity::kNone, 1, CS6}, FramingCase{5, Parity::kNone, 2, CS5 | CSTOPB},
                      FramingCase{8, Parity::kMark, 2, CS8 | PARENB | CMSPAR | PARODD | CSTOPB}));

struct SpeedCase {
  std::uint16_t divisor;
  bool exact;
  speed_t speed;  // the exact one, or the nearest
};

class SerialSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SerialSpeed, MapsTheDivisorsRateToAStandardSpeed) {
  const SpeedCase& c = GetParam();
  LineSettings settings;
  // The rate is 115200 divided by the divisor, in whole bits per second. Divisor 1047 gives
  // 110.03, which becomes 110 and so counts as exact.
  settings.divisor = c.divisor;
  const std::uint32_t rate = settings.bit_rate();
  const auto exact = host::ExactSpeed(rate);
  EXPECT_EQ(exact.has_value(), c.exact) << rate;
  // Nearness goes by ratio. 28800 lies 9600 from both 19200 and 38400, but the ratios are 1.5 and
  // 1.33, so 38400 wins.
  EXPECT_EQ(exact ? *exact : host::NearestSpeed(rate), c.speed) << rate;
}

INSTANTIATE_TEST_SUITE_P(
    SerialDivisors, SerialSpeed,
    ::testing::Values(SpeedCase{1, true, B115200}, SpeedCase{2, true, B57600}, SpeedCase{3, true, B38400},
                      SpeedCase{6, true, B19200}, SpeedCase{12, true, B9600}, SpeedCase{384, true, B300},
                      SpeedCase{1047, true, B110}, SpeedCase{857, true, B134},
                      SpeedCase{4, false, B38400},     // 28800: 38400 is nearer by ratio than 19200
                      SpeedCase{5, false, B19200},     // 23040
                      SpeedCase{7, false, B19200},     // 16457
                      SpeedCase{9, false, B9600},      // 12800: 9600 is nearer by ratio than 19200
                      SpeedCase{0, false, B50},        // 65536: 1 bit/s
                      SpeedCase{57600, false, B50}));  // 2 bit/s

TEST(SerialSpeedNames, GivesRatesOfStandardSpeeds) {
  EXPECT_EQ(host::RateOfSpeed(B19200), 19200u);
  EXPECT_EQ(host::RateOfSpeed(B300), 300u);
  EXPECT_EQ(host::RateOfSpeed(B0), 0u);
}

TEST(SerialSettingsText, NamesRateAndFraming) {
  EXPECT_EQ(host::DescribeSettings(machine::DecodeLineSettings(0x03, 6)), "19200 bit/s 8N1");
  // 0x1E is 11110 in binary: the low two bits, 10, give 7 data bits, the next a second stop bit,
  // then parity on and even. In 0x2A and 0x3A below, bit 5 makes the parity constant, and the even
  // bit then selects space instead of mark.
  EXPECT_EQ(host::DescribeSettings(machine::DecodeLineSettings(0x1E, 12)), "9600 bit/s 7E2");
  EXPECT_EQ(host::DescribeSettings(machine::DecodeLineSettings(0x2A, 384)), "300 bit/s 7M1");
  EXPECT_EQ(host::DescribeSettings(machine::DecodeLineSettings(0x3A, 384)), "300 bit/s 7S1");
}

}  // namespace
