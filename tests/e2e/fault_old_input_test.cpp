// A device that has been sending since before the program started: nothing
// it sent before is logged. Input the kernel held is thrown away when the
// device is opened, the stand-in UART overruns until the driver's interrupt
// can reach the processor, and the logger drops the one byte its receiver
// then holds; from there on every byte is logged. So teplota.txt holds
// exactly the stream from a point after the start to its end: perhaps the
// rest of the reading under way, then every reading after it.

#include <algorithm>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFirst = 1000;

struct Sent {
  int number;
  Clock::time_point at;
};

// What the device sent and when, by a thread of its own at `spacing`, until
// told how many more to send.
class Device {
 public:
  Device(const testsupport::PtyPair& pty, std::chrono::microseconds spacing)
      : pty_(pty), spacing_(spacing), thread_([this] { Run(); }) {}
  ~Device() {
    SendMoreThenStop(0);
    thread_.join();
  }
  void SendMoreThenStop(int more) {
    std::lock_guard lock(mutex_);
    if (last_ == 0) last_ = next_ + more;
  }
  bool Done() const { return done_.load(); }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void Run() {
    const Clock::time_point start = Clock::now();
    for (int i = 0;; ++i) {
      std::this_thread::sleep_until(start + i * spacing_);
      std::lock_guard lock(mutex_);
      if (last_ != 0 && next_ >= last_) break;
      pty_.Type(e2e::Reading(next_) + "\r");
      sent_.push_back({next_, Clock::now()});
      ++next_;
    }
    done_.store(true);
  }

  const testsupport::PtyPair& pty_;
  const std::chrono::microseconds spacing_;
  mutable std::mutex mutex_;
  int next_ = kFirst;
  int last_ = 0;  // 0: not told yet
  std::vector<Sent> sent_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The lines of a text, CR LF ends kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end + 2 - at));
    at = end + 2;
  }
  return lines;
}

void LogsOnlyTheStreamFromTheStart(std::chrono::microseconds spacing, int after) {
  // The pane waits two seconds before it starts the program; the device
  // sends from now on.
  LoggerRun run({.setup = "sleep 2"});
  Device device(run.device(), spacing);
  // The last time the device was seen not yet opened: the program puts it
  // in raw mode, then throws away what the kernel held, so whatever was
  // sent before then is not the program's.
  Clock::time_point not_yet_opened = Clock::now();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const Clock::time_point looked = Clock::now();
    termios settings{};
    if (tcgetattr(run.device().master(), &settings) == 0 && (settings.c_lflag & ICANON) == 0) return true;
    not_yet_opened = looked;
    return false;
  }));
  const Clock::time_point started = not_yet_opened;
  // The driver listens once the line is at 19200 bit/s. The banner is not
  // waited for: the stream scrolls it off the screen within a few dozen
  // readings, sooner than a busy machine may get round to looking.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(run.device().master()); }))
      << "the line was never set to 19200 bit/s; " << run.pane().Describe();
  const Clock::time_point listening = Clock::now();
  device.SendMoreThenStop(after);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return device.Done(); }));
  const std::vector<Sent> sent = device.sent();
  const int last = sent.back().number;
  ASSERT_TRUE(run.WaitForReadingShown(last)) << run.pane().Describe();
  ASSERT_EQ(run.EndWithAltX(), 0);

  const std::vector<std::string> lines = Lines(run.WorkFile("teplota.txt").value_or(""));
  ASSERT_GE(lines.size(), static_cast<std::size_t>(after));
  // After a possibly cut first line, the readings run without a gap to the last.
  const bool first_whole = lines.front() == e2e::ReadingFileLine(e2e::Shaped(e2e::Reading(last - static_cast<int>(lines.size()) + 1)));
  const std::size_t whole_from = first_whole ? 0 : 1;
  const int first_number = last - static_cast<int>(lines.size() - whole_from) + 1;
  std::string whole;
  for (std::size_t i = whole_from; i < lines.size(); ++i) whole += lines[i];
  EXPECT_EQ(whole, e2e::ReadingFileLines(first_number, last - first_number + 1));
  if (!first_whole) {
    // A cut line is the end of the reading before, after its first character at least.
    const std::string before = e2e::Reading(first_number - 1);
    bool tail = false;
    for (std::size_t cut = 1; cut <= before.size(); ++cut) {
      const std::string rest = before.substr(cut);
      const std::string shaped = rest.substr(0, std::min<std::size_t>(3, rest.size())) + "." +
                                 (rest.size() > 3 ? rest.substr(3, 1) : "");
      tail = tail || lines.front() == e2e::ReadingFileLine(shaped);
    }
    EXPECT_TRUE(tail) << "first line " << testing::PrintToString(lines.front());
  }
  // The first whole reading logged was sent after the program started, and
  // every reading sent once the driver was listening is logged, but for
  // the first one, which the logger's start may cut by the byte it drops.
  const Sent& first_sent = sent[static_cast<std::size_t>(first_number - kFirst)];
  ASSERT_EQ(first_sent.number, first_number);
  EXPECT_GT(first_sent.at, started) << "a reading sent before the program started was logged";
  const auto first_listened = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.at > listening; });
  ASSERT_NE(first_listened, sent.end());
  EXPECT_LE(first_number, first_listened->number + 1) << "readings sent while the driver listened were lost";

  // The averages: every group of five from the first line on; all but a
  // first group with a cut line are exact.
  const std::vector<std::string> averages = Lines(run.WorkFile("prumtep.txt").value_or(""));
  EXPECT_EQ(averages.size(), lines.size() / 5);
  const int first_group_number = first_number - static_cast<int>(whole_from);
  for (std::size_t group = first_whole ? 0 : 1; group < averages.size(); ++group) {
    EXPECT_EQ(averages[group], e2e::AverageFileLines(first_group_number + static_cast<int>(group) * 5, 5))
        << "average " << group;
  }
}

class FaultOldInputTest : public testing::TestWithParam<int> {};

TEST_P(FaultOldInputTest, OnlyTheStreamFromTheStartIsLogged) {
  LogsOnlyTheStreamFromTheStart(std::chrono::microseconds(GetParam()), 20);
}

INSTANTIATE_TEST_SUITE_P(Spacings, FaultOldInputTest, testing::Values(100'000, 20'000, 5'000),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Every" + std::to_string(info.param) + "us";
                         });

// At the line rate: runs alone.
TEST(FaultOldInputLineRateTest, OnlyTheStreamFromTheStartIsLogged) {
  LogsOnlyTheStreamFromTheStart(e2e::kLineRateSpacing, 400);
}

}  // namespace
