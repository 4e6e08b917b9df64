#pragma once
// The fault tests' run of teplota: in an 80 x 25 tmux pane as a user starts
// it, port 1 a pty the test plays the device on (or a path the test gives),
// shell lines of the test's own before it (a file size limit, a directory
// in a log's place), its standard output in a file, its process id known,
// and the terminal's mode taken before it starts and after it ends.
//
// Readings are "dddd" CR with unique numbers, so the screen and the logs can
// be compared line by line.

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/pty_pair.h"
#include "tests/support/tmux_session.h"

namespace fault {

using namespace std::chrono_literals;

// Generous: a loaded two-core machine may take seconds to start a pane.
inline constexpr std::chrono::milliseconds kLimit = 30s;
inline constexpr int kColumns = 80;
inline constexpr int kRows = 25;
// Readings go at about half the line rate unless a test asks otherwise:
// the 128-byte queue then rides out the program being descheduled for a
// quarter second on a busy machine, which these tests are not about.
inline constexpr std::chrono::microseconds kReadingSpacing{5000};
// The line rate: five characters of ten bits at 19200 bit/s.
inline constexpr std::chrono::microseconds kLineRateSpacing{2604};

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kLimit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The four characters of reading `number`.
inline std::string Reading(int number) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", number % 10000);
  return text;
}

// What the logger makes of four characters: 0235 is 023.5.
inline std::string Shaped(std::string_view four) {
  return std::string(four.substr(0, 3)) + "." + std::string(four.substr(3, 1));
}

inline std::string ScreenLine(std::string_view four) { return "Namerena teplota je: " + Shaped(four) + " st.Celsia"; }
inline std::string FileLine(std::string_view four) { return "Namerena teplota je :" + Shaped(four) + " st.Celsia\r\n"; }

// teplota.txt after readings first .. first + count - 1.
inline std::string FileLines(int first, int count) {
  std::string lines;
  for (int number = first; number < first + count; ++number) lines += FileLine(Reading(number));
  return lines;
}

// The average line of five readings whose tenths sum to sum_tenths (not
// negative): the average has exactly twice that many hundredths.
inline std::string AverageFileLine(int sum_tenths) {
  char text[24];
  std::snprintf(text, sizeof text, "%d.%02d", sum_tenths * 2 / 100, sum_tenths * 2 % 100);
  return "Prumerna teplota po 5 merenich je:" + std::string(text) + " st.Celsia\r\n";
}

// prumtep.txt after readings first .. first + count - 1 (first a multiple
// of five from the program's start).
inline std::string AverageLines(int first, int count) {
  std::string lines;
  for (int group = first; group + 5 <= first + count; group += 5) {
    int sum = 0;
    for (int number = group; number < group + 5; ++number) sum += std::stoi(Reading(number));
    lines += AverageFileLine(sum);
  }
  return lines;
}

inline const std::vector<std::string>& BannerRows() {
  static const std::vector<std::string> rows = {"Cteni ze serioveho portu", "Port: 1 Nastavena rychlost: 19200",
                                                "Stiskem Alt-X ukoncite program"};
  return rows;
}

// The four characters of each reading line among rows, in order.
inline std::vector<std::string> ReadingsShown(const std::vector<std::string>& rows) {
  static const std::string kStart = "Namerena teplota je: ";
  static const std::string kEnd = " st.Celsia";
  std::vector<std::string> readings;
  for (const std::string& row : rows) {
    if (row.size() != kStart.size() + 5 + kEnd.size() || !row.starts_with(kStart) || !row.ends_with(kEnd)) continue;
    const std::string shaped = row.substr(kStart.size(), 5);
    readings.push_back(shaped.substr(0, 3) + shaped.substr(4, 1));
  }
  return readings;
}

// Processor time a process has used, all its threads, in seconds.
inline double ProcessCpuSeconds(pid_t pid) {
  const std::optional<std::string> stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stol(field);  // utime, stime
    if (index == 15) break;
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether the program has set the pty behind `master` to 19200 bit/s: then
// the driver is installed and what the device sends from now on is read.
inline bool LineAt19200(int master) {
  termios settings{};
  return tcgetattr(master, &settings) == 0 && cfgetispeed(&settings) == B19200;
}

struct Launch {
  // TEPLOTA_COM1; empty: the run's own pty.
  std::string device = {};
  // Shell lines the pane runs first, in the program's directory.
  std::string setup = {};
  // Where the program runs; empty: the session's directory.
  std::string work_directory = {};
};

class FaultRun {
 public:
  explicit FaultRun(const Launch& launch = {})
      : work_directory_(launch.work_directory),
        session_(Command(launch), kColumns, kRows,
                 {"TEPLOTA_COM1=" + (launch.device.empty() ? device_.slave_path() : launch.device),
                  "TEPLOTA_COM2=none", "TEPLOTA_COM3=none", "TEPLOTA_COM4=none"}) {}

  testsupport::TmuxSession& pane() { return session_; }
  testsupport::PtyPair& device() { return device_; }

  // A file beside the program's logs, and one of the session's own.
  std::string WorkPath(std::string_view name) const {
    return (work_directory_.empty() ? session_.directory() : work_directory_) + "/" + std::string(name);
  }
  std::string SessionPath(std::string_view name) const { return session_.directory() + "/" + std::string(name); }
  std::optional<std::string> WorkFile(std::string_view name) const { return ReadWholeFile(WorkPath(name)); }
  std::string StandardOutput() const { return ReadWholeFile(SessionPath("stdout")).value_or(""); }

  // The program's process id once it has started; 0 if it never did.
  pid_t Pid() const {
    std::optional<std::string> text;
    WaitUntil([&] { return (text = ReadWholeFile(SessionPath("pid"))) && text->ends_with("\n"); });
    return text ? static_cast<pid_t>(std::stol(*text)) : 0;
  }

  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    std::istringstream in(session_.CapturePane());
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    rows.resize(kRows);
    return rows;
  }

  // The banner shown and the line at 19200 bit/s on `master` (the run's
  // own pty unless the test gives another).
  testing::AssertionResult WaitUntilListening(int master = -1) {
    if (master < 0) master = device_.master();
    const bool banner = WaitUntil([&] {
      const std::vector<std::string> rows = Rows();
      return std::equal(BannerRows().begin(), BannerRows().end(), rows.begin());
    });
    if (!banner) return testing::AssertionFailure() << "no banner; the pane shows:\n" << session_.CapturePane();
    if (!WaitUntil([&] { return LineAt19200(master); })) {
      return testing::AssertionFailure() << "the line was never set to 19200 bit/s";
    }
    return testing::AssertionSuccess();
  }

  // Readings first .. first + count - 1 from `device`, each "dddd" CR in
  // one write, `spacing` apart on an absolute schedule; stops early once the
  // program has ended, as nobody would read the rest.
  void SendReadings(const testsupport::PtyPair& device, int first, int count,
                    std::chrono::microseconds spacing = kReadingSpacing) const {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      if (i % 16 == 0 && session_.ExitStatus()) return;
      std::this_thread::sleep_until(start + i * spacing);
      device.Type(Reading(first + i) + "\r");
    }
  }
  void SendReadings(int first, int count, std::chrono::microseconds spacing = kReadingSpacing) const {
    SendReadings(device_, first, count, spacing);
  }

  // Waits until the screen's last reading line is reading `number`.
  bool WaitForReadingShown(int number) const {
    return WaitUntil([&] {
      const std::vector<std::string> shown = ReadingsShown(Rows());
      return !shown.empty() && shown.back() == Reading(number);
    });
  }

  std::optional<int> WaitForExit() const { return session_.WaitForExit(kLimit); }

  // After the exit: the terminal's mode as it was before the start.
  testing::AssertionResult TerminalRestored() const {
    const std::optional<std::string> before = ReadWholeFile(SessionPath("stty-before"));
    const std::optional<std::string> after = ReadWholeFile(SessionPath("stty-after"));
    if (!before || before->empty() || !after) return testing::AssertionFailure() << "no terminal mode taken";
    if (*before != *after) {
      return testing::AssertionFailure() << "the terminal's mode was " << *before << " and is " << *after;
    }
    return testing::AssertionSuccess();
  }

 private:
  static std::string Quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // The program between two snapshots of the terminal's mode, the session's
  // files written where the pane starts; the program writes its process id
  // before it becomes teplota, and its status is kept.
  static std::string Command(const Launch& launch) {
    std::string script = "stty -g > stty-before\nhere=$(pwd)\n";
    if (!launch.work_directory.empty()) script += "cd " + Quote(launch.work_directory) + " || exit 97\n";
    script += launch.setup + "\n";
    script += "sh -c 'echo $$ > \"$0\"; exec \"$1\"' \"$here/pid\" " + Quote(TEPLOTA_BINARY) +
              " > \"$here/stdout\"\nstatus=$?\ncd \"$here\"\nstty -g > stty-after\nexit $status";
    return script;
  }

  std::string work_directory_;
  testsupport::PtyPair device_;
  testsupport::TmuxSession session_;
};

}  // namespace fault
