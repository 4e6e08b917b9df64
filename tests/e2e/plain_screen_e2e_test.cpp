// Where the screen cannot be drawn in place: with no terminal at all (a
// service, cron, setsid) the screen's text goes to standard output as
// plain lines, each once complete, for a journal to keep; a terminal type
// that cannot place the cursor (TERM=dumb) gets the same lines; and a type
// whose entry carries padding (vt100) never shows it.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "tests/e2e/fixture/log_text.h"
#include "tests/e2e/fixture/device_link.h"
#include "tests/e2e/fixture/logger_run.h"
#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/held_tcp_port.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// teplota in a session of its own, with no controlling terminal, standard
// input from /dev/null and its output in files, as a service runs it (or
// with the redirections given).
class HeadlessRun {
 public:
  explicit HeadlessRun(const std::string& port1,
                       const std::string& redirections = "< /dev/null > out.txt 2> err.txt") {
    const std::string script = "cd '" + folder_.path().string() + "' && TEPLOTA_COM1='" + port1 +
                               "' TEPLOTA_COM2=none TEPLOTA_COM3=none TEPLOTA_COM4=none exec setsid " +
                               TEPLOTA_BINARY + " " + redirections;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
  }
  ~HeadlessRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }
  std::string File(const char* name) const { return e2e::ReadFileBytes(folder_.path() / name).value_or(""); }
  bool WaitForOutput(const std::string& text) const {
    return testsupport::WaitUntil([&] { return File("out.txt").find(text) != std::string::npos; });
  }
  // The exit status once the program has ended.
  std::optional<int> Wait() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    return status_;
  }

 private:
  testsupport::TempDir folder_{"teplota-headless"};
  pid_t pid_ = 0;
  std::optional<int> status_;
};

std::string BannerLines() {
  std::string lines;
  for (const std::string& row : e2e::BannerRows()) lines += row + "\n";
  return lines;
}

TEST(HeadlessE2eTest, ScreenGoesToStandardOutputAsPlainLines) {
  testsupport::PtyPair device;
  HeadlessRun run(device.slave_path());
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(device.master()); })) << run.File("err.txt");
  std::string expected = BannerLines();
  for (int number = 0; number < 7; ++number) {
    device.Type(e2e::Reading(number) + "\r");
    expected += e2e::ReadingScreenText(e2e::Shaped(e2e::Reading(number))) + "\n";
    if (number == 4) expected += e2e::AverageText(e2e::AverageOfFive(0 + 1 + 2 + 3 + 4)) + "\n";
  }
  // Each line as soon as it is complete, while the program runs.
  ASSERT_TRUE(run.WaitForOutput(e2e::ReadingScreenText(e2e::Shaped(e2e::Reading(6))) + "\n")) << run.File("out.txt");
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.Wait(), 255);
  EXPECT_EQ(run.File("out.txt"), expected);
  // Without a terminal by design (a service, cron, setsid) there is nothing
  // to complain about: no line in the journal for it.
  EXPECT_EQ(run.File("err.txt"), "");
}

// Started with its standard descriptors closed: each is /dev/null, so
// nothing the program opens later (a log, the signal descriptor) takes
// their place and gets the screen's lines or the messages.
TEST(HeadlessE2eTest, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  testsupport::PtyPair device;
  HeadlessRun run(device.slave_path(), "0<&- 1>&- 2>&-");
  ASSERT_GT(run.pid(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(device.master()); }));
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(run.pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << ": " << ec.message();
  }
  for (int number = 0; number < 7; ++number) device.Type(e2e::Reading(number) + "\r");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return run.File("teplota.txt").size() >= e2e::ReadingFileLines(0, 7).size(); }))
      << run.File("teplota.txt");
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.Wait(), 255);
  EXPECT_EQ(run.File("teplota.txt"), e2e::ReadingFileLines(0, 7));
  EXPECT_EQ(run.File("prumtep.txt"), e2e::AverageFileLines(0, 7));
}

// A device server that accepts and hangs up again and again, 400 ms
// later each time: its coming and going is said once each, then counted,
// and the counts come out at the end instead of a line per connection.
TEST(HeadlessE2eTest, AServerThatHangsUpAgainAndAgainIsSaidOnceThenCounted) {
  testsupport::HeldTcpPort port(testsupport::HeldTcpPort::Use::kServed);
  const int listener = port.Listen();
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      pollfd ready{listener, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      const int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      ++accepted;
      for (int i = 0; i < 8 && !stop; ++i) std::this_thread::sleep_for(50ms);
      close(connection);
    }
  });
  HeadlessRun run("socket://127.0.0.1:" + std::to_string(port.port()));
  ASSERT_GT(run.pid(), 0);
  const bool came_often = testsupport::WaitUntil([&] { return accepted >= 8; });
  kill(run.pid(), SIGTERM);
  const std::optional<int> code = run.Wait();
  stop = true;
  server.join();
  close(listener);
  ASSERT_TRUE(came_often) << "the program connected " << accepted << " times; " << run.File("err.txt");
  EXPECT_EQ(code, 255);
  const std::string errors = run.File("err.txt");
  const std::regex vanished(" vanished \\(the server closed the connection\\); waiting for it to come back( \\(\\.\\.\\. (\\d+) more times? since \\d\\d:\\d\\d\\))?\n");
  std::vector<int> counts;
  for (auto it = std::sregex_iterator(errors.begin(), errors.end(), vanished); it != std::sregex_iterator(); ++it) {
    counts.push_back((*it)[2].matched ? std::stoi((*it)[2].str()) : 0);
  }
  // Once as it happened, once with the count at the end; every hang-up
  // after the first counted, the last one perhaps cut short by the end.
  ASSERT_EQ(counts.size(), 2u) << errors;
  EXPECT_EQ(counts[0], 0);
  EXPECT_GE(counts[1] + 1, accepted - 2) << errors;
  EXPECT_LE(counts[1] + 1, accepted) << errors;
}

TEST(HeadlessE2eTest, FailedInstallationIsSeenInTheJournalWithItsReason) {
  HeadlessRun run("/nonexistent/tty");
  ASSERT_GT(run.pid(), 0);
  EXPECT_EQ(run.Wait(), 1);
  EXPECT_EQ(run.File("out.txt"), BannerLines() + "Zadny hardware na portu 1\n");
  const std::string errors = run.File("err.txt");
  EXPECT_NE(errors.find("teplota: serial port 1: cannot open /nonexistent/tty: No such file or directory\n"),
            std::string::npos)
      << errors;
}

TEST(HeadlessE2eTest, VanishedDeviceAndItsReturnAreReportedAtOnceWithTheTime) {
  auto first = std::make_unique<testsupport::PtyPair>();
  testsupport::PtyPair second;
  testsupport::TempDir links("teplota-headless-link");
  const std::string link = (links.path() / "device").string();
  e2e::PointLink(link, first->slave_path());
  HeadlessRun run(link);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return e2e::LineAt19200(first->master()); })) << run.File("err.txt");
  // Unplugged: the name first, so the program never finds a reused pty behind it.
  ASSERT_EQ(unlink(link.c_str()), 0);
  first.reset();
  const std::regex vanished("teplota: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d serial port 1: " + link +
                            " vanished[^\n]*\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::regex_search(run.File("err.txt"), vanished); }))
      << run.File("err.txt");
  e2e::PointLink(link, second.slave_path());
  const std::regex back("teplota: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d serial port 1: " + link + " is back\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::regex_search(run.File("err.txt"), back); }))
      << run.File("err.txt");
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.Wait(), 255);
}

TEST(PlainTerminalE2eTest, DumbTerminalShowsPlainLinesAndAltXStillEnds) {
  e2e::LoggerRun run({.environment = {"TERM=dumb"}});
  ASSERT_TRUE(run.WaitUntilListening());
  run.SendReadings(0, 3);
  ASSERT_TRUE(run.WaitForRowsBelowBanner({e2e::ReadingScreenText(e2e::Shaped(e2e::Reading(0))),
                                          e2e::ReadingScreenText(e2e::Shaped(e2e::Reading(1))),
                                          e2e::ReadingScreenText(e2e::Shaped(e2e::Reading(2)))}))
      << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(0, 3));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

TEST(PlainTerminalE2eTest, PaddingOfTheTerminfoEntryIsNeverShown) {
  for (const char* type : {"vt100", "vt102"}) {
    SCOPED_TRACE(type);
    e2e::LoggerRun run({.environment = {std::string("TERM=") + type}});
    ASSERT_TRUE(run.WaitUntilListening()) << run.pane().Describe();
    run.SendReadings(0, 5);
    ASSERT_TRUE(run.WaitForRowsBelowBanner({e2e::ReadingScreenText(e2e::Shaped(e2e::Reading(0)))}));
    EXPECT_EQ(run.pane().session().CapturePane().find("$<"), std::string::npos) << run.pane().Describe();
    EXPECT_EQ(run.EndWithAltX(), 0);
  }
}

}  // namespace
