/*
 * Sends simulated temperature readings down a tty, or into the master of a pty pair made for the
 * run, until a count is reached or the stop flag is set. The arguments become Options, which
 * choose one of two Output kinds; from then on the send loop knows only a descriptor and a Drain
 * call. Each round waits for the reading's due time, formats four characters plus a line end, and
 * writes them. Everything runs on the calling thread: the stop flag is the only state shared with
 * the outside, and waits are cut into short slices so that it is noticed soon.
 */
#include "tools/thermosim_app.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "host/program_version.h"
#include "host/lines/tty/tty_device.h"
#include "host/lines/tty/serial_termios.h"
#include "host/lines/sim/thermometer.h"

namespace thermosim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: thermosim [options] DEVICE\n"
    "       thermosim [options] --pty\n"
    "Sends temperature readings, four characters and a line end each, to\n"
    "DEVICE (a tty, set to 19200 bit/s raw 8N1) or, with --pty, into a new\n"
    "pty pair whose slave path it prints first.\n"
    "  -i, --interval MS   time between readings, default 500\n"
    "  -n, --count N       stop after N readings (default: until interrupted)\n"
    "      --crlf          end readings with CR LF instead of CR\n"
    "  -b, --burst         send readings back to back, as fast as the line takes them\n"
    "  -s, --seed N        seed of the wandering temperature (default: random)\n"
    "  -v, --value T       send the fixed temperature T (such as 23.5 or -12.3)\n"
    "      --pty           create a pty pair instead of opening DEVICE\n"
    "  -h, --help          show this text\n"
    "  -V, --version       show the program's name and version\n";

// How long a --pty run waits at the end for the reader to take the last readings.
constexpr std::chrono::seconds kDrainLimit{5};
// The longest a wait goes without looking at the stop flag.
constexpr int kStopCheckMs = 100;

// An unset count means no limit, while 0 sends nothing. An unset seed is drawn at random, and an
// unset value means the thermometer supplies the readings.
struct Options {
  std::chrono::milliseconds interval{500};
  std::optional<std::uint64_t> count;
  bool crlf = false;
  bool burst = false;
  std::optional<std::uint64_t> seed;
  std::optional<int> value;
  bool pty = false;
  bool help = false;
  bool version = false;
  std::string device;
};

// The options count only when error is empty; after a failure they hold whatever was parsed before
// the bad argument.
struct Parsed {
  Options options;
  std::string error;  // empty: fine
};

// Digits only, to the very end of the text: a sign, a blank, a unit as in "500ms", an empty text
// or a number too large for 64 bits gives nullopt.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Goes through the arguments once, left to right, and stops at the first one it cannot take.
// Checks that concern several options together wait until the end, so the order of the options
// does not matter.
Parsed ParseArguments(std::span<const std::string> args) {
  Parsed parsed;
  Options& o = parsed.options;
  auto fail = [&](std::string message) {
    parsed.error = std::move(message);
    return parsed;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Takes the next argument whatever it begins with, and moves i so that the loop does not see
    // it again. This lets "-v -12.3" through as a value, and makes "-n -b" fail as a number
    // instead of turning on burst.
    auto operand = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return std::string_view(args[++i]);
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-V" || arg == "--version") {
      o.version = true;
    } else if (arg == "--crlf") {
      o.crlf = true;
    } else if (arg == "-b" || arg == "--burst") {
      o.burst = true;
    } else if (arg == "--pty") {
      o.pty = true;
    } else if (arg == "-i" || arg == "--interval" || arg == "-n" || arg == "--count" || arg == "-s" ||
               arg == "--seed" || arg == "-v" || arg == "--value") {
      const auto text = operand();
      if (!text) return fail(std::string(arg) + " needs a value");
      if (arg == "-v" || arg == "--value") {
        o.value = host::ParseTenths(*text);
        if (!o.value) return fail("not a temperature from -99.9 to 999.9: " + std::string(*text));
        continue;
      }
      const auto number = ParseCount(*text);
      if (!number) return fail("not a whole number: " + std::string(*text));
      if (arg == "-i" || arg == "--interval") {
        if (*number > 3'600'000) return fail("interval longer than an hour: " + std::string(*text));
        o.interval = std::chrono::milliseconds(*number);
      } else if (arg == "-n" || arg == "--count") {
        o.count = *number;
      } else {
        o.seed = *number;
      }
    } else if (arg.size() > 1 && arg.front() == '-') {
      return fail("unknown option " + std::string(arg));
    } else if (o.device.empty()) {
      o.device = arg;
    } else {
      return fail("more than one device: " + std::string(arg));
    }
  }
  // Help and version need no device, so they return before the checks on it; a bad argument
  // anywhere on the line has already failed by now.
  if (o.help || o.version) return parsed;
  if (o.pty && !o.device.empty()) return fail("--pty and a device exclude each other");
  if (!o.pty && o.device.empty()) return fail("no device given");
  return parsed;
}

// The line the readings go down: a tty opened for our use, or the master of
// a pty pair whose slave we hold open so that the pair lasts while a reader
// comes and goes.
class Output {
 public:
  virtual ~Output() = default;
  virtual int descriptor() const = 0;
  // After the last reading: until the far end has it, or stop.
  virtual void Drain(const std::atomic<bool>& stop) = 0;
};

class DeviceOutput final : public Output {
 public:
  explicit DeviceOutput(std::unique_ptr<host::TtyDevice> device) : device_(std::move(device)) {}
  int descriptor() const override { return device_->descriptor(); }
  // tcdrain returns once the kernel has sent what was written; the stop flag is not looked at
  // here, so the caller checks it first.
  void Drain(const std::atomic<bool>&) override { ::tcdrain(device_->descriptor()); }

 private:
  std::unique_ptr<host::TtyDevice> device_;
};

class PtyOutput final : public Output {
 public:
  PtyOutput(host::UniqueFd master, host::UniqueFd slave) : master_(std::move(master)), slave_(std::move(slave)) {}
  int descriptor() const override { return master_.get(); }
  void Drain(const std::atomic<bool>& stop) override {
    // Closing the master hangs the slave up and its unread input is gone:
    // wait until the reader has taken it all (seen empty twice, since the
    // kernel moves written bytes over a moment later).
    const Clock::time_point limit = Clock::now() + kDrainLimit;
    int empty_looks = 0;
    // The two empty looks must follow each other: counts of 0, 5, 0, 0 bytes take empty_looks
    // through 1, 0, 1, 2. A reader that never comes is given up at the limit.
    while (empty_looks < 2 && !stop.load() && Clock::now() < limit) {
      int waiting = 0;
      if (::ioctl(slave_.get(), FIONREAD, &waiting) != 0) return;
      empty_looks = waiting == 0 ? empty_looks + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  host::UniqueFd master_;
  // Held open although nothing is written to it: with no slave open, polling the master reports a
  // hangup, which WaitFor takes as the line being gone. Drain also asks it how much is still
  // unread.
  host::UniqueFd slave_;
};

// The settings openpty gives the new slave, matching the ones a real device gets in RunThermosim.
// They are in force before a reader can open the path.
termios RawLine() {
  termios t{};
  host::MakeRaw(t);
  machine::LineSettings settings;  // 8N1
  settings.divisor = 6;            // 19200 bit/s
  host::SetFraming(t, settings);
  ::cfsetispeed(&t, B19200);
  ::cfsetospeed(&t, B19200);
  return t;
}

// Waits until fd takes bytes (events POLLOUT), or until the time given
// (events 0). A pty master also gets whatever the far end sends, which is
// thrown away.
enum class Wait { kReady, kTimeout, kStopped, kGone };

// Polls in slices of at most kStopCheckMs: with 250 ms left the slices are about 100, 100 and 50.
// With events 0 the result is never kReady, since input is discarded and the wait goes on; without
// a deadline it is never kTimeout.
Wait WaitFor(int fd, short events, std::optional<Clock::time_point> until, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return Wait::kStopped;
    int timeout = kStopCheckMs;
    if (until) {
      // Rounded up, so that the last 0.4 ms are polled as 1 ms and not reported as a timeout too
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return Wait::kTimeout;
      timeout = static_cast<int>(std::min<long long>(left, kStopCheckMs));
    }
    pollfd p{fd, static_cast<short>(events | POLLIN), 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) return Wait::kGone;
    // A slice ran out or a signal came in: the next round looks at the stop flag and the deadline
    // again.
    if (ready <= 0) continue;
    // poll reports these three without being asked, so a line that has gone is noticed during a
    // timed wait too.
    if (p.revents & (POLLERR | POLLNVAL | POLLHUP)) return Wait::kGone;
    if (p.revents & POLLIN) {
      char discard[256];
      if (::read(fd, discard, sizeof discard) < 0 && errno != EAGAIN && errno != EINTR) return Wait::kGone;
    }
    if (p.revents & events) return Wait::kReady;
  }
}

// One reading and its line end in one write, so a reader gets it as one chunk.
bool WriteReading(int fd, std::string_view text, const std::atomic<bool>& stop) {
  // A write may take only part of the text; the rest goes round again. False means either stopped
  // or gone, and the caller tells them apart by the stop flag.
  while (!text.empty()) {
    const Wait wait = WaitFor(fd, POLLOUT, std::nullopt, stop);
    if (wait != Wait::kReady) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// A stop request counts as success wherever it is noticed, so an interrupted run returns
// kThermosimOk; kThermosimFailed is for a line that cannot be set up or that goes away.
int RunThermosim(std::span<const std::string> args, std::FILE* out, std::FILE* err, const std::atomic<bool>& stop) {
  const Parsed parsed = ParseArguments(args);
  if (!parsed.error.empty()) {
    std::fprintf(err, "thermosim: %s\n%.*s", parsed.error.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return kThermosimUsage;
  }
  const Options& o = parsed.options;
  if (o.help) {
    std::fprintf(out, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
    return kThermosimOk;
  }
  if (o.version) {
    const std::string_view version = host::ProgramVersion();
    std::fprintf(out, "thermosim %.*s\n", static_cast<int>(version.size()), version.data());
    return kThermosimOk;
  }

  std::unique_ptr<Output> output;
  std::string where;
  if (o.pty) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios raw = RawLine();
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
      std::fprintf(err, "thermosim: cannot create a pty pair: %s\n", std::strerror(errno));
      return kThermosimFailed;
    }
    host::UniqueFd master_fd(master);
    host::UniqueFd slave_fd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    where = name;
    std::fprintf(out, "%s\n", name);
    // A program reading the path through a pipe would otherwise not see it until the buffer fills
    // or the run ends, and could not open the slave in time.
    std::fflush(out);
    output = std::make_unique<PtyOutput>(std::move(master_fd), std::move(slave_fd));
  } else {
    host::Result<std::unique_ptr<host::TtyDevice>> device = host::TtyDevice::Open(o.device);
    if (!device) {
      std::fprintf(err, "thermosim: %s\n", device.error().message.c_str());
      return kThermosimFailed;
    }
    machine::LineSettings line;  // 19200 bit/s 8N1
    line.divisor = 6;
    if (host::Status set = device.value()->ApplyLineSettings(line); !set) {
      std::fprintf(err, "thermosim: %s\n", set.error().message.c_str());
      return kThermosimFailed;
    }
    where = o.device;
    output = std::make_unique<DeviceOutput>(std::move(device).value());
  }

  host::Thermometer thermometer(o.seed ? *o.seed : std::random_device{}());
  const std::string_view line_end = o.crlf ? "\r\n" : "\r";
  Clock::time_point next = Clock::now();
  for (std::uint64_t sent = 0; !o.count || sent < *o.count; ++sent) {
    if (!o.burst && sent > 0) {
      // Due times are counted from the start, not from the last write, so small delays do not add
      // up. At 500 ms, if the reading due at 500 is held up until 1700, those due at 1000 and 1500
      // follow at once and the one due at 2000 is on time again.
      next += o.interval;
      const Wait wait = WaitFor(output->descriptor(), 0, next, stop);
      if (wait == Wait::kStopped) return kThermosimOk;
      if (wait == Wait::kGone) {
        std::fprintf(err, "thermosim: %s is gone\n", where.c_str());
        return kThermosimFailed;
      }
    }
    const std::array<char, 4> reading = host::FormatReading(o.value ? *o.value : thermometer.Next());
    std::string text(reading.begin(), reading.end());
    text += line_end;
    if (!WriteReading(output->descriptor(), text, stop)) {
      if (stop.load()) return kThermosimOk;
      std::fprintf(err, "thermosim: %s is gone\n", where.c_str());
      return kThermosimFailed;
    }
  }
  // Stopped just after the last reading: leave without waiting for the far end.
  if (stop.load()) return kThermosimOk;
  output->Drain(stop);
  return kThermosimOk;
}

}  // namespace thermosim
