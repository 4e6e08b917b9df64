/*
 * Checks the real tty device against pseudo-terminals: opening and refusing a line, holding it raw
 * and locked, applying UART settings, passing bytes and noticing a hang-up. Most tests open the
 * slave by its path as the device under test, and look at the same terminal through the pair's own
 * slave descriptor. That works because modes, speeds and the exclusive flag belong to the terminal
 * and not to one descriptor. Destroying the device releases the lock and restores the modes, so
 * several tests end it early and then look again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "host/lines/tty/serial_custom_rate.h"
#include "host/lines/tty/tty_device.h"
#include "machine/uart8250.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using host::TtyDevice;
using testsupport::SameMode;
using testsupport::ModeOf;

// An unusual line as another program might have left it: 9600 bit/s 7E2,
// cooked, with echo.
void LeaveUnusualSettings(int fd) {
  termios t = ModeOf(fd);
  // The character size is a field of several bits, so it is cleared before CS7 is put in;
  // otherwise old size bits would mix with the new ones. PARENB with PARODD cleared means even
  // parity.
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARODD | CMSPAR | CRTSCTS)) | CS7 | PARENB | CSTOPB | HUPCL;
  t.c_lflag |= ECHO | ICANON | ISIG;
  t.c_iflag |= ICRNL;
  t.c_oflag |= OPOST | ONLCR;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

// Returns null after recording the failure, since ASSERT macros can't be used in a function that
// returns a value. Callers must check the pointer before using it.
std::unique_ptr<TtyDevice> OpenOrFail(const std::string& path) {
  auto opened = TtyDevice::Open(path);
  if (!opened) {
    ADD_FAILURE() << opened.error().message;
    return nullptr;
  }
  return std::move(opened).value();
}

TEST(SerialDevice, NamesThePathAndReasonWhenItCannotOpen) {
  const auto opened = TtyDevice::Open("/nonexistent/ttyUSB9");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, host::ErrorKind::kNotFound);
  EXPECT_EQ(opened.error().message, "cannot open /nonexistent/ttyUSB9: No such file or directory");
}

TEST(SerialDevice, RefusesAFileThatIsNoTerminal) {
  // The process id in the name keeps test programs running at the same time from sharing the file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("serial_device_test_file." + std::to_string(getpid()));
  std::ofstream(file) << "not a tty";
  const auto opened = TtyDevice::Open(file.string());
  // Removed before the assertions, so a failing one doesn't leave the file behind.
  std::filesystem::remove(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, host::ErrorKind::kNotADevice);
  EXPECT_EQ(opened.error().message, "cannot use " + file.string() + ": not a serial device");
}

TEST(SerialDevice, RefusesALineAnotherProgramHolds) {
  testsupport::PtyPair pair;
  auto first = OpenOrFail(pair.slave_path());
  ASSERT_TRUE(first);
  // The lock keeps a second user out, root included.
  const auto second = TtyDevice::Open(pair.slave_path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, host::ErrorKind::kBusy);
  EXPECT_EQ(second.error().message, "cannot open " + pair.slave_path() + ": in use by another program");
  // Destroying the first device must drop its lock, or the next open would still be refused.
  first.reset();
  EXPECT_TRUE(TtyDevice::Open(pair.slave_path())) << "free again once closed";
}

TEST(SerialDevice, RefusesALineAnotherProgramMadeExclusive) {
  testsupport::PtyPair pair;
  // Another program's exclusive mode: root may open past it, anyone else
  // is refused by the open itself; both hear that the line is in use.
  ASSERT_EQ(ioctl(pair.slave(), TIOCEXCL), 0);
  const auto opened = TtyDevice::Open(pair.slave_path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, host::ErrorKind::kBusy);
  EXPECT_EQ(opened.error().message, "cannot open " + pair.slave_path() + ": in use by another program");
  ASSERT_EQ(ioctl(pair.slave(), TIOCNXCL), 0);
  EXPECT_TRUE(TtyDevice::Open(pair.slave_path())) << "free again once the other program lets go";
}

// A process that opens the line and is then killed, as by the kernel when
// memory runs out: no destructor runs, and the pty's other end stays open.
void OpenThenDie(const std::string& path, int ready) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = TtyDevice::Open(path);
    // The child can't use the test's assertions to any effect, as its results die with it, so it
    // reports by a single byte through the pipe.
    const char answer = held ? 'y' : 'n';
    (void)!write(ready, &answer, 1);
    // SIGKILL can't be caught, so no cleanup code of the device gets to run. The _exit is reached
    // only if raising the signal fails, and then the parent's check of the status fails too.
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  // Once waitpid returns, the kernel has closed the child's descriptors, so the caller can test at
  // once what is left of its hold on the line.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(SerialDevice, ALineHeldByAKilledProgramIsFreeForTheSameUserAtOnce) {
  testsupport::PtyPair pair;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  OpenThenDie(pair.slave_path(), ready[1]);
  char answer = 0;
  // The byte waits in the pipe's buffer after its writer has died, so reading it only now loses
  // nothing.
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(answer, 'y') << "the killed program could not open the line";
  // Starts as 1, so the check below can pass only if the ioctl really stored a 0. The pair keeps
  // the slave open throughout, so an exclusive flag left by the child would still be there.
  int exclusive = 1;
  ASSERT_EQ(ioctl(pair.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the dead program left the pty exclusive: only root could open it now";
  EXPECT_TRUE(TtyDevice::Open(pair.slave_path())) << "the dead program's lock was not dropped";
}

TEST(SerialDevice, HoldsTheLineRawAndLockedThenPutsItBackAsFound) {
  testsupport::PtyPair pair;
  LeaveUnusualSettings(pair.slave());
  // Read back from the terminal instead of taken from what was asked, because a pty may not keep
  // each flag as given. This is the state that must return at the end.
  const termios found = ModeOf(pair.slave());

  auto device = OpenOrFail(pair.slave_path());
  ASSERT_TRUE(device);
  const termios held = ModeOf(pair.slave());
  EXPECT_EQ(held.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(held.c_iflag & ICRNL, 0u);
  EXPECT_EQ(held.c_oflag & OPOST, 0u);
  EXPECT_EQ(held.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
  // Held by a lock alone: exclusive mode would outlast a crash on a pty.
  int exclusive = 1;
  ASSERT_EQ(ioctl(pair.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);

  machine::LineSettings settings;  // 19200 bit/s 8N1
  // 115200 / 6 = 19200 bit/s. The other settings keep their defaults.
  settings.divisor = 6;
  ASSERT_TRUE(device->ApplyLineSettings(settings));
  const termios applied = ModeOf(pair.slave());
  EXPECT_EQ(cfgetospeed(&applied), B19200);
  EXPECT_EQ(cfgetispeed(&applied), B19200);
  EXPECT_EQ(applied.c_cflag & (CSIZE | PARENB | CSTOPB), CS8);
  // Hang-up on close is left as it was found, even while the line has new settings.
  EXPECT_EQ(applied.c_cflag & HUPCL, found.c_cflag & HUPCL);

  // The destructor puts the found modes back; the pair's own descriptor keeps the terminal alive,
  // so they can still be read afterwards.
  device.reset();
  EXPECT_TRUE(SameMode(ModeOf(pair.slave()), found));
}

// A line control byte and divisor as a program would write them to the UART, with the termios
// flags and speed they should lead to.
struct LineCase {
  std::uint8_t line_control;
  std::uint16_t divisor;
  tcflag_t framing;
  speed_t speed;
};

class SerialDeviceSettings : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialDeviceSettings, PutsTheUartsSettingsOnTheLine) {
  const LineCase& c = GetParam();
  testsupport::PtyPair pair;
  auto device = OpenOrFail(pair.slave_path());
  ASSERT_TRUE(device);
  const host::Status applied = device->ApplyLineSettings(machine::DecodeLineSettings(c.line_control, c.divisor));
  ASSERT_TRUE(applied) << applied.error().message;
  const termios t = ModeOf(pair.slave());
  // These flags are compared exactly; size and parity enable are left out here because a pty may
  // change them, and they get their own check below.
  EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CSTOPB), c.framing & (PARODD | CMSPAR | CSTOPB));
  // A pty keeps the size and parity enable asked, or (newer kernels) 8 bits without parity.
  const tcflag_t size_parity = t.c_cflag & (CSIZE | PARENB);
  EXPECT_TRUE(size_parity == (c.framing & (CSIZE | PARENB)) || size_parity == CS8) << std::oct << size_parity;
  EXPECT_EQ(cfgetospeed(&t), c.speed);
}

// In 0x0A, binary 1010, the low two bits mean 7 data bits, bit 2 is clear for one stop bit, and
// bit 3 turns parity on; with the even bit clear it is odd. In 0x04 only bit 2 is set: 5 data bits
// with the longer stop, at 115200 / 96 = 1200 bit/s.
INSTANTIATE_TEST_SUITE_P(SerialLines, SerialDeviceSettings,
                         ::testing::Values(LineCase{0x03, 6, CS8, B19200},                    // 8N1
                                           LineCase{0x1E, 12, CS7 | PARENB | CSTOPB, B9600},  // 7E2
                                           LineCase{0x0A, 384, CS7 | PARENB | PARODD, B300},  // 7O1
                                           LineCase{0x2A, 1, CS7 | PARENB | CMSPAR | PARODD, B115200},  // mark
                                           LineCase{0x3A, 2, CS7 | PARENB | CMSPAR, B57600},  // space
                                           LineCase{0x04, 96, CS5 | CSTOPB, B1200}));

TEST(SerialDevice, GivesARateWithoutStandardSpeedAsACustomRate) {
  testsupport::PtyPair pair;
  auto device = OpenOrFail(pair.slave_path());
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->ApplyLineSettings(machine::DecodeLineSettings(0x03, 4)));  // 28800 bit/s
  // 115200 / 4 = 28800 has no B constant, so the rate is read as a plain number and must be the
  // exact one, not the nearest standard speed.
  EXPECT_EQ(host::ReadCustomRate(pair.slave()), 28800u);
  // And back to a standard one, with nothing of the custom rate left.
  ASSERT_TRUE(device->ApplyLineSettings(machine::DecodeLineSettings(0x03, 6)));
  EXPECT_EQ(host::ReadCustomRate(pair.slave()), 19200u);
  const termios t = ModeOf(pair.slave());
  // The input speed is checked on its own, since termios stores it apart from the output speed.
  EXPECT_EQ(cfgetispeed(&t), B19200);
}

TEST(SerialDevice, TakesModemLinesAndBreakOnALineWithoutThem) {
  testsupport::PtyPair pair;
  auto device = OpenOrFail(pair.slave_path());
  ASSERT_TRUE(device);
  // A pty has no DTR or RTS wires, so only the returned status can be checked: asking for them
  // must not count as a failure.
  EXPECT_TRUE(device->SetModemOutputs(true, true));
  EXPECT_TRUE(device->SetModemOutputs(false, true));
  EXPECT_TRUE(device->SetBreak(true));
  EXPECT_TRUE(device->SetBreak(false));
}

TEST(SerialDevice, PassesBytesBothWaysUntranslated) {
  testsupport::PtyPair pair;
  auto device = OpenOrFail(pair.slave_path());
  ASSERT_TRUE(device);
  // These bytes are ones a cooked terminal would act on: CR could become NL, 0x03 could raise an
  // interrupt signal and 0x7f could erase a character.
  pair.Type("12\r34\n\x03\x7f");
  std::string got;
  std::array<std::uint8_t, 64> buffer{};
  // The eight bytes may come in several pieces, so each read is appended until all are there. A
  // vanished line also ends the wait, and the comparison below then shows what was missing.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const host::DeviceTransfer read = device->Read(buffer);
    got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.count));
    return got.size() >= 8 || read.vanished;
  }));
  EXPECT_EQ(got, "12\r34\n\x03\x7f");
  const std::string out = "out\n";
  const auto put = device->Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  EXPECT_EQ(put.count, out.size());
  EXPECT_EQ(pair.ReadUntil("out\n", std::chrono::seconds(5)), "out\n") << "no NL to CR NL on the way out";
}

TEST(SerialDevice, AnEmptyReadIsNotAVanishedLine) {
  testsupport::PtyPair pair;
  auto device = OpenOrFail(pair.slave_path());
  ASSERT_TRUE(device);
  std::array<std::uint8_t, 16> buffer{};
  // Nothing has been typed, so the non-blocking read finds no data. That must be told apart from a
  // hang-up, which also yields no bytes, and only the vanished flag does so.
  const host::DeviceTransfer read = device->Read(buffer);
  EXPECT_EQ(read.count, 0u);
  EXPECT_FALSE(read.vanished);
}

TEST(SerialDevice, ReportsALineWhoseMasterClosedAsVanished) {
  // Held in an optional so that the master can be closed while the device still has the slave
  // open.
  std::optional<testsupport::PtyPair> pair(std::in_place);
  auto device = OpenOrFail(pair->slave_path());
  ASSERT_TRUE(device);
  pair.reset();
  // Only POLLIN is asked for, but poll reports POLLHUP regardless. The wait of up to 5000 ms ends
  // as soon as the hang-up is seen.
  pollfd entry{device->descriptor(), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 5000), 1);
  EXPECT_TRUE(entry.revents & POLLHUP);
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_TRUE(device->Read(buffer).vanished);
  device.reset();  // closing a hung-up line is quiet
}

}  // namespace
