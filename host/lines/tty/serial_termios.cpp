/*
 * Translates a UART's line settings into termios fields, and bit rates into speed constants and
 * back. MakeRaw and SetFraming change only the structure they are given, so a caller fills it from
 * the tty first and applies it afterwards. They touch separate bits of c_cflag and can run in
 * either order; neither sets the speed.
 */
#include "host/lines/tty/serial_termios.h"

#include <array>
#include <cmath>
#include <utility>

namespace host {

namespace {

// The standard speeds a UART with a 115200 bit/s base rate can reach.
constexpr std::array<std::pair<std::uint32_t, speed_t>, 17> kSpeeds{{
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},  // 134.5 bit/s; bit_rate() rounds it down to 134
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
}};

}  // namespace

void MakeRaw(termios& t) {
  // Each byte has to arrive unchanged: ISTRIP would cut off the eighth bit, PARMRK would insert
  // marker bytes, and IXON would swallow the XON and XOFF characters.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                                      ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
  // With OPOST off the other output flags have no effect, so they can stay as found.
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT |
                                      ECHOKE | IEXTEN);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

void SetFraming(termios& t, const machine::LineSettings& settings) {
  // The old framing must go first: CS7 ORed onto a leftover CS8 would still read as CS8.
  t.c_cflag &= ~kFramingFlags;
  switch (settings.data_bits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  switch (settings.parity) {
    case machine::Parity::kNone: break;
    case machine::Parity::kOdd: t.c_cflag |= PARENB | PARODD; break;
    case machine::Parity::kEven: t.c_cflag |= PARENB; break;
    case machine::Parity::kMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case machine::Parity::kSpace: t.c_cflag |= PARENB | CMSPAR; break;
  }
  // Any other count, 1 included, leaves CSTOPB clear and so means one stop bit.
  if (settings.stop_bits == 2) t.c_cflag |= CSTOPB;
}

std::optional<speed_t> ExactSpeed(std::uint32_t rate) {
  for (const auto& [r, speed] : kSpeeds) {
    if (r == rate) return speed;
  }
  return std::nullopt;
}

speed_t NearestSpeed(std::uint32_t rate) {
  // Zero has no finite logarithm, so it counts as 1 and ends up at B50.
  const double wanted = std::log(static_cast<double>(rate == 0 ? 1 : rate));
  speed_t best = kSpeeds.front().second;
  double best_distance = INFINITY;
  for (const auto& [r, speed] : kSpeeds) {
    // The difference of two logarithms measures their ratio: 14400 lies 4800 away from both 9600
    // and 19200, but the ratios are 1.5 and 1.33, so B19200 wins.
    const double distance = std::abs(std::log(static_cast<double>(r)) - wanted);
    if (distance < best_distance) {
      best_distance = distance;
      best = speed;
    }
  }
  return best;
}

std::uint32_t RateOfSpeed(speed_t speed) {
  for (const auto& [r, s] : kSpeeds) {
    if (s == speed) return r;
  }
  return 0;
}

std::string DescribeSettings(const machine::LineSettings& settings) {
  // The numeric value of the parity picks the letter, so this order must match that of
  // machine::Parity, and a new parity needs a letter here. Data and stop bits must be single
  // digits to print correctly.
  static constexpr std::array<char, 5> kParityLetters{'N', 'O', 'E', 'M', 'S'};
  std::string text = std::to_string(settings.bit_rate()) + " bit/s ";
  text += static_cast<char>('0' + settings.data_bits);
  text += kParityLetters[static_cast<std::size_t>(settings.parity)];
  text += static_cast<char>('0' + settings.stop_bits);
  return text;
}

}  // namespace host
