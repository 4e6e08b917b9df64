#include "host/lines/tty/tty_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/base/message_text.h"
#include "host/base/retry_interrupted.h"
#include "host/lines/tty/device_lock_file.h"
#include "host/lines/tty/serial_custom_rate.h"
#include "host/lines/tty/serial_termios.h"

namespace host {

namespace {

// A custom rate the driver reports within this many parts per thousand of
// the wanted one counts as taken: a UART's clock divides it only so finely,
// and the far end tolerates a few percent.
constexpr std::uint32_t kCustomRateTolerancePerMille = 20;

// A pty, or a tty driver without modem lines or break, answers these.
bool MeansNotSupported(int error) { return error == ENOTTY || error == EINVAL; }

Error InUse(const std::string& path, int error, const std::string& detail = {}) {
  return Error{ErrorKind::kBusy,
               "cannot open " + NameForMessage(path) + ": in use by another program" + detail, error};
}

// The device node behind a name (a link under /dev/serial leads to it).
std::filesystem::path DeviceNode(const std::string& path) {
  std::error_code ec;
  std::filesystem::path node = std::filesystem::canonical(path, ec);
  return ec ? std::filesystem::path(path) : node;
}

}  // namespace

TtyDevice::TtyDevice(OpenKey, std::string path, UniqueFd fd, const termios& found, dev_t device, DeviceName name)
    : path_(std::move(path)), fd_(std::move(fd)), found_(found), device_(device), name_(name), pty_(name.pty) {}

Result<std::unique_ptr<TtyDevice>> TtyDevice::Open(const std::string& path, const DeviceCheck& check) {
  UniqueFd fd(RetryInterrupted([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
  // Another program's exclusive mode refuses everyone but root.
  if (fd.get() < 0 && errno == EBUSY) return InUse(path, errno);
  if (fd.get() < 0) return ErrorFromErrno("cannot open", path, errno);
  if (!::isatty(fd.get())) return Error{ErrorKind::kNotADevice, "cannot use " + NameForMessage(path) + ": not a serial device", ENOTTY};
  // Looked at before anything on the line is touched.
  const dev_t device = TerminalDeviceOf(fd.get());
  if (check) {
    if (const std::optional<std::string> reason = check(device)) {
      return Error{ErrorKind::kBusy, "cannot use " + NameForMessage(path) + ": " + *reason};
    }
  }
  // The device is held by a lock on its descriptor alone, never by the
  // tty's exclusive mode: the kernel drops a lock at every death of its
  // holder, while a pty whose other end stays open keeps exclusive mode
  // after a crash, and then only root could open it again. Root passes
  // exclusive mode when another program set it, so it is looked at too.
  int exclusive = 0;
  if (::ioctl(fd.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return InUse(path, EBUSY);
  if (RetryInterrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return InUse(path, errno);
    return ErrorFromErrno("cannot lock", path, errno);
  }
  // A program that keeps a lock file for the device instead.
  if (const auto holder = FindDeviceLockHolder(DeviceNode(path), DeviceLockFolders())) {
    return InUse(path, EBUSY,
                 " (process " + std::to_string(holder->process) + ", " + NameForMessage(holder->lock_file.string()) + ")");
  }
  termios found{};
  termios raw{};
  const bool got = ::tcgetattr(fd.get(), &found) == 0;
  if (got) {
    raw = found;
    MakeRaw(raw);
  }
  if (!got || ::tcsetattr(fd.get(), TCSANOW, &raw) != 0) {
    const int error = errno;
    return ErrorFromErrno(got ? "cannot set raw mode on" : "cannot read the settings of", path, error);
  }
  // What the kernel still holds from before was sent to nobody: thrown
  // away, once the line is raw.
  ::tcflush(fd.get(), TCIFLUSH);
  const DeviceName name = DescribeDeviceName(path, fd.get());
  return std::make_unique<TtyDevice>(OpenKey{}, path, std::move(fd), found, device, name);
}

TtyDevice::~TtyDevice() {
  const int fd = fd_.get();
  // Output a stalled line never sends would hold the close for up to half
  // a minute; nothing waits for it. Only then is it thrown away: on a pty a
  // flush would throw away what the far end has not read yet.
  int unsent = 0;
  if (::ioctl(fd, TIOCOUTQ, &unsent) == 0 && unsent > 0) ::tcflush(fd, TCOFLUSH);
  ::tcsetattr(fd, TCSANOW, &found_);
  ::flock(fd, LOCK_UN);
  // fd_ closes it.
}

DeviceTransfer TtyDevice::Read(std::span<std::uint8_t> into) {
  const ssize_t n = RetryInterrupted([&] { return ::read(fd_.get(), into.data(), into.size()); });
  if (n > 0) return {static_cast<std::size_t>(n), false};
  if (n == 0) return {0, true};  // VMIN 1: an empty read is a hang-up
  if (errno == EAGAIN) return {0, false};
  return {0, true};
}

DeviceTransfer TtyDevice::Write(std::span<const std::uint8_t> bytes) {
  const ssize_t n = RetryInterrupted([&] { return ::write(fd_.get(), bytes.data(), bytes.size()); });
  if (n >= 0) return {static_cast<std::size_t>(n), false};
  if (errno == EAGAIN) return {0, false};
  return {0, true};
}

Status TtyDevice::SetTermios(const termios& wanted, const machine::LineSettings& settings) {
  if (::tcsetattr(fd_.get(), TCSANOW, &wanted) != 0) {
    return ErrorFromErrno("cannot set " + DescribeSettings(settings) + " on", path_, errno);
  }
  termios taken{};
  if (::tcgetattr(fd_.get(), &taken) != 0) return ErrorFromErrno("cannot read the settings of", path_, errno);
  const tcflag_t checked = pty_ ? kControlFlags & ~static_cast<tcflag_t>(CSIZE | PARENB) : kControlFlags;
  if ((taken.c_cflag & checked) != (wanted.c_cflag & checked) ||
      ::cfgetospeed(&taken) != ::cfgetospeed(&wanted) || ::cfgetispeed(&taken) != ::cfgetispeed(&wanted)) {
    return Error{ErrorKind::kUnsupported, NameForMessage(path_) + " does not take " + DescribeSettings(settings)};
  }
  return {};
}

Status TtyDevice::ApplyLineSettings(const machine::LineSettings& settings) {
  termios wanted{};
  if (::tcgetattr(fd_.get(), &wanted) != 0) return ErrorFromErrno("cannot read the settings of", path_, errno);
  MakeRaw(wanted);
  SetFraming(wanted, settings);
  wanted.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);  // input at the output rate, whatever a custom rate left
  const std::uint32_t rate = settings.bit_rate();
  const std::optional<speed_t> exact = ExactSpeed(rate);
  const speed_t speed = exact ? *exact : NearestSpeed(rate);
  ::cfsetispeed(&wanted, speed);
  ::cfsetospeed(&wanted, speed);
  Status status = SetTermios(wanted, settings);
  if (!status || exact) return status;

  // The framing is in place at the nearest standard speed; now the rate itself.
  if (SetCustomRate(fd_.get(), rate)) {
    if (const auto taken = ReadCustomRate(fd_.get())) {
      const std::uint32_t off = *taken > rate ? *taken - rate : rate - *taken;
      if (off * 1000 <= rate * kCustomRateTolerancePerMille) return {};
    }
  }
  // The driver has no custom rates: the nearest standard speed it is.
  return SetTermios(wanted, settings);
}

Status TtyDevice::SetModemOutputs(bool dtr, bool rts) {
  const int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  const int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  for (auto [request, bits] : {std::pair{TIOCMBIS, on}, std::pair{TIOCMBIC, off}}) {
    if (bits == 0) continue;
    if (::ioctl(fd_.get(), request, &bits) != 0 && !MeansNotSupported(errno)) {
      return ErrorFromErrno("cannot set the modem lines of", path_, errno);
    }
  }
  return {};
}

Status TtyDevice::SetBreak(bool on) {
  if (::ioctl(fd_.get(), on ? TIOCSBRK : TIOCCBRK) != 0 && !MeansNotSupported(errno)) {
    return ErrorFromErrno("cannot set the break condition on", path_, errno);
  }
  return {};
}

}  // namespace host
