// thermosim's command line, run in-process against real ptys.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/thermosim_app.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/stream_contents.h"
#include "tests/support/wait_until.h"

namespace {

using testsupport::ModeOf;
using testsupport::StreamContents;

// What one finished run left behind. RunToEnd fills it in after the streams are written, so the
// two texts are whole.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program on the calling thread and returns when it does. The stop flag stays false, so
// the arguments must be ones with which the run ends by itself.
Outcome RunToEnd(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::atomic<bool> stop{false};
  Outcome run;
  run.exit_code = thermosim::RunThermosim(args, out, err, stop);
  // The streams are read back before fclose(), because a tmpfile() is deleted when it is closed.
  run.out = StreamContents(out);
  run.err = StreamContents(err);
  std::fclose(out);
  std::fclose(err);
  return run;
}

// Each read() the master side gets, until total bytes came or the slave closed.
std::vector<std::string> ReadChunks(int master, std::size_t total) {
  std::vector<std::string> chunks;
  std::size_t got = 0;
  // With total 0 this returns at once with no chunks. A read may also bring more than is still
  // wanted, since it asks for up to 256 bytes.
  while (got < total) {
    pollfd entry{master, POLLIN, 0};
    // Ten seconds is the limit for each wait, not for the whole call. On a timeout the caller gets
    // what came so far, and its comparison fails instead of the test hanging.
    if (poll(&entry, 1, 10'000) <= 0) break;
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    chunks.emplace_back(buffer, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return chunks;
}

struct UsageCase {
  std::vector<std::string> args;
  std::string reason;
};

TEST(ThermosimUsage, RefusesABadCommandLineWithExitCode2) {
  // A value that begins with a dash still belongs to its option: "--interval -5" has to be
  // answered as a bad number, not as an unknown option.
  const std::vector<UsageCase> cases{
      {{}, "no device given"},
      {{"--bogus", "/dev/null"}, "unknown option --bogus"},
      {{"-n"}, "-n needs a value"},
      {{"--count", "x", "/dev/null"}, "not a whole number: x"},
      {{"--interval", "-5", "/dev/null"}, "not a whole number: -5"},
      {{"--value", "1000", "/dev/null"}, "not a temperature from -99.9 to 999.9: 1000"},
      {{"--pty", "/dev/ttyS0"}, "--pty and a device exclude each other"},
      {{"/dev/ttyS0", "/dev/ttyS1"}, "more than one device: /dev/ttyS1"},
  };
  for (const UsageCase& c : cases) {
    const Outcome run = RunToEnd(c.args);
    EXPECT_EQ(run.exit_code, thermosim::kThermosimUsage) << c.reason;
    // rfind() from position 0 can match at the very start alone, so this checks a prefix: reason,
    // line end, then the usage text, whose remainder is left free.
    EXPECT_EQ(run.err.rfind("thermosim: " + c.reason + "\nusage: thermosim", 0), 0u) << run.err;
  }
}

TEST(ThermosimUsage, ExplainsItselfOnHelp) {
  const Outcome run = RunToEnd({"--help"});
  EXPECT_EQ(run.exit_code, thermosim::kThermosimOk);
  EXPECT_EQ(run.out.rfind("usage: thermosim", 0), 0u);
  EXPECT_NE(run.out.find("--pty"), std::string::npos);
  EXPECT_TRUE(run.err.empty());
}

TEST(ThermosimUsage, TellsItsVersion) {
  for (const char* option : {"--version", "-V"}) {
    const Outcome run = RunToEnd({option});
    EXPECT_EQ(run.exit_code, thermosim::kThermosimOk) << option;
    // The macro has to be a string literal, as it is joined to its neighbours at compile time.
    EXPECT_EQ(run.out, "thermosim " TEPLOTA_EXPECTED_VERSION "\n") << option;
    EXPECT_TRUE(run.err.empty()) << option;
  }
}

TEST(ThermosimUsage, NamesTheDeviceItCannotOpenWithExitCode1) {
  const Outcome run = RunToEnd({"/nonexistent/ttyUSB0"});
  EXPECT_EQ(run.exit_code, thermosim::kThermosimFailed);
  EXPECT_EQ(run.err, "thermosim: cannot open /nonexistent/ttyUSB0: No such file or directory\n");
}

struct StreamCase {
  std::vector<std::string> options;
  std::string reading;  // one whole reading with its line end
  // Must agree with the count in options: the bytes to wait for and the expected text both come
  // from it, 3 times "0235\r" being 15 bytes.
  std::size_t count;
};

class ThermosimStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ThermosimStream, SendsEachReadingInOneChunkAtTheLineRate) {
  const StreamCase& c = GetParam();
  testsupport::PtyPair pair;
  // The mode before the run starts, kept to compare with the mode after it has ended.
  const termios found = ModeOf(pair.slave());
  std::vector<std::string> args = c.options;
  args.push_back(pair.slave_path());
  std::atomic<bool> stop{false};
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int exit_code = -1;
  termios during{};
  // The thread works on this function's locals by reference, so they must outlive it, and
  // exit_code may be read only after join().
  std::thread sim([&] { exit_code = thermosim::RunThermosim(args, out, err, stop); });
  // The line as thermosim holds it, once the first reading is there.
  std::vector<std::string> chunks = ReadChunks(pair.master(), c.reading.size());
  during = ModeOf(pair.slave());
  for (std::string& chunk : ReadChunks(pair.master(), (c.count - 1) * c.reading.size())) {
    chunks.push_back(std::move(chunk));
  }
  // Joined before the checks, since exit_code is settled and the line's old mode is expected back
  // only once the run has returned.
  sim.join();

  std::string all;
  for (const std::string& chunk : chunks) {
    // Readings 100 ms apart arrive apart; should two meet, each is still whole.
    EXPECT_EQ(chunk.size() % c.reading.size(), 0u) << "a reading split over writes";
    all += chunk;
  }
  std::string expected;
  for (std::size_t i = 0; i < c.count; ++i) expected += c.reading;
  EXPECT_EQ(all, expected);
  EXPECT_EQ(exit_code, thermosim::kThermosimOk) << StreamContents(err);
  EXPECT_EQ(cfgetospeed(&during), B19200);
  // One comparison for three settings: the masked bits equal CS8 only with eight data bits, no
  // parity and one stop bit.
  EXPECT_EQ(during.c_cflag & (CSIZE | PARENB | CSTOPB), CS8);
  // With output processing on, the terminal could turn "\n" into "\r\n", and "-123\r\n" would
  // arrive as "-123\r\r\n".
  EXPECT_EQ(during.c_oflag & OPOST, 0u);
  EXPECT_TRUE(testsupport::SameMode(ModeOf(pair.slave()), found)) << "the line is put back";
  std::fclose(out);
  std::fclose(err);
}

// The value travels as tenths in four characters: 23.5 becomes "0235", and in -12.3 the sign takes
// the first place, "-123". Between them the two cases cover long and short options and both line
// ends.
INSTANTIATE_TEST_SUITE_P(
    ThermosimLineEnds, ThermosimStream,
    ::testing::Values(StreamCase{{"--count", "3", "--interval", "100", "--value", "23.5"}, "0235\r", 3},
                      StreamCase{{"--crlf", "-n", "4", "-i", "100", "-v", "-12.3"}, "-123\r\n", 4}));

TEST(ThermosimPty, PrintsTheSlavePathAndStreamsTheSeededReadings) {
  serialhosttest::Pipe path_pipe;
  // The stream takes over the descriptor, so fclose(out) closes the pipe's write end.
  std::FILE* out = ::fdopen(path_pipe.write_end.release(), "w");
  std::FILE* err = std::tmpfile();
  std::atomic<bool> stop{false};
  int exit_code = -1;
  const std::vector<std::string> args{"--pty", "--burst", "-n", "50", "-s", "99"};
  std::thread sim([&] { exit_code = thermosim::RunThermosim(args, out, err, stop); });

  std::string path;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    char c = 0;
    // Reads byte by byte up to the line end. path lies outside the lambda, so a name that comes in
    // pieces is gathered over several tries.
    while (read(path_pipe.read_end.get(), &c, 1) == 1) {
      if (c == '\n') return true;
      path.push_back(c);
    }
    return false;
  })) << path;
  // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
  const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(slave, 0) << path;
  const termios line = ModeOf(slave);
  std::string got;
  char buffer[512];
  // Fifty readings of five bytes, such as "0218\r", make 250.
  while (got.size() < 250 && slave >= 0) {
    pollfd entry{slave, POLLIN, 0};
    if (poll(&entry, 1, 10'000) <= 0) break;
    const ssize_t n = read(slave, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  sim.join();
  if (slave >= 0) close(slave);

  // Seed 99 gives these fifty readings on every machine: the walk from
  // 21.5 of a tenth at most each time, and the noise of two tenths either
  // way, drawn from splitmix64.
  const std::string expected =
      "0218\r0216\r0218\r0213\r0216\r0218\r0217\r0215\r0216\r0218\r"
      "0215\r0216\r0215\r0219\r0216\r0216\r0219\r0219\r0220\r0217\r"
      "0220\r0218\r0214\r0215\r0218\r0219\r0218\r0217\r0217\r0217\r"
      "0220\r0220\r0219\r0220\r0221\r0219\r0219\r0221\r0220\r0220\r"
      "0216\r0218\r0215\r0219\r0220\r0217\r0218\r0218\r0216\r0215\r";
  EXPECT_EQ(got, expected);
  EXPECT_EQ(exit_code, thermosim::kThermosimOk) << StreamContents(err);
  // In canonical mode read() would hold bytes back until a line end, and echo would send the
  // readings back to the master.
  EXPECT_EQ(line.c_lflag & (ECHO | ICANON), 0u) << "the slave starts raw";
  EXPECT_EQ(cfgetospeed(&line), B19200);
  std::fclose(out);
  std::fclose(err);
}

// Stopped in the middle of a stream, between two readings, it ends at once
// with success.
TEST(ThermosimPty, EndsCleanlyWhenStopped) {
  serialhosttest::Pipe path_pipe;
  std::FILE* out = ::fdopen(path_pipe.write_end.release(), "w");
  std::FILE* err = std::tmpfile();
  std::atomic<bool> stop{false};
  int exit_code = -1;
  // No count is given here, so the end has to come from the stop flag.
  const std::vector<std::string> args{"--pty", "--interval", "50"};
  std::thread sim([&] { exit_code = thermosim::RunThermosim(args, out, err, stop); });
  std::string path;
  const bool named = testsupport::WaitUntil([&] {
    char c = 0;
    while (read(path_pipe.read_end.get(), &c, 1) == 1) {
      if (c == '\n') return true;
      path.push_back(c);
    }
    return false;
  });
  // Two readings, so that the stop comes while it streams.
  std::string got;
  // Non-blocking, so that a read with nothing to fetch returns at once and WaitUntil keeps control
  // of the time.
  const int slave = named ? open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
  const bool streaming = slave >= 0 && testsupport::WaitUntil([&] {
    char buffer[64];
    for (ssize_t n; (n = read(slave, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    // Two readings of four characters and "\r" are ten bytes.
    return got.size() >= 10;
  });
  // Stopped and joined whatever happened above, and before the ASSERT: returning from the test
  // with the thread still joinable would terminate the whole process.
  stop = true;
  sim.join();
  if (slave >= 0) close(slave);
  ASSERT_TRUE(named) << "no slave path printed: " << path;
  EXPECT_TRUE(streaming) << "got " << testing::PrintToString(got);
  EXPECT_EQ(exit_code, thermosim::kThermosimOk) << StreamContents(err);
  EXPECT_EQ(StreamContents(err), "");
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
