// teplota's options and a stray argument, run in a real terminal in a
// folder that holds yesterday's logs: each answers on its own stream with its
// exit code, and nothing in the folder is opened, created or changed (an
// inotify watch on it sees no event), the device named by TEPLOTA_COM1 is
// not opened and the terminal shows only what was there before.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/fixture/pane_program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::PaneProgram;

const std::string kOldTemperatures = "Namerena teplota je :023.5 st.Celsia\r\nNamerena teplota je :023.6 st.Celsia\r\n";
const std::string kOldAverages = "Prumerna teplota po 5 merenich je:23.70 st.Celsia\r\n";
const std::string kShellLine = "shell text before teplota";

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The folder teplota runs in, with the logs of an earlier run and a file
// standing as port 1's device, watched for every event inotify reports.
class WatchedFolder {
 public:
  WatchedFolder() {
    std::ofstream(path() / "teplota.txt", std::ios::binary) << kOldTemperatures;
    std::ofstream(path() / "prumtep.txt", std::ios::binary) << kOldAverages;
    std::ofstream(path() / "device", std::ios::binary) << "";
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || ::inotify_add_watch(watch_, path().c_str(), IN_ALL_EVENTS) < 0) {
      throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
  }
  ~WatchedFolder() { ::close(watch_); }
  const fs::path& path() const { return dir_.path(); }

  // What happened in the folder so far, one "name mask" each; read before
  // the test opens anything there itself.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        std::ostringstream line;
        line << (event->len > 0 ? event->name : ".") << " 0x" << std::hex << event->mask;
        events.push_back(line.str());
        at += sizeof(inotify_event) + event->len;
      }
    }
    return events;
  }

 private:
  testsupport::TempDir dir_{"teplota-cli"};
  int watch_ = -1;
};

struct Case {
  const char* name;
  const char* args;
  int exit_code;
  const char* out_pattern;  // the whole of standard output, as a regular expression
  const char* err;          // the whole of standard error
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CommandLineE2eTest : public testing::TestWithParam<Case> {};

TEST_P(CommandLineE2eTest, AnswersAndTouchesNothing) {
  const Case& c = GetParam();
  WatchedFolder folder;
  const std::string device = (folder.path() / "device").string();
  PaneProgram pane("echo " + kShellLine + "; (cd '" + folder.path().string() + "' && exec " TEPLOTA_BINARY " " +
                       c.args + ") > out.txt 2> err.txt",
                   {"TEPLOTA_COM1=" + device, "TEPLOTA_CSV=" + (folder.path() / "readings.csv").string()});
  ASSERT_EQ(pane.WaitForExit(), c.exit_code) << pane.Describe();

  EXPECT_EQ(folder.Events(), std::vector<std::string>{});
  EXPECT_EQ(ReadAll(folder.path() / "teplota.txt"), kOldTemperatures);
  EXPECT_EQ(ReadAll(folder.path() / "prumtep.txt"), kOldAverages);
  EXPECT_FALSE(fs::exists(folder.path() / "readings.csv"));

  const std::string out = pane.ReadFile("out.txt").value_or("(none)");
  EXPECT_TRUE(std::regex_match(out, std::regex(c.out_pattern))) << out;
  EXPECT_EQ(pane.ReadFile("err.txt"), c.err);

  std::vector<std::string> screen{kShellLine};
  screen.resize(e2e::kRows);
  EXPECT_EQ(pane.Rows(), screen);
  EXPECT_TRUE(pane.TerminalRestored());
}

constexpr const char* kHelpPattern = "usage: teplota [^\n]*\n(.*\n)+";
// Each line a device or a stable name, or the word that there are none.
constexpr const char* kPortsPattern = "(/dev/[^\n]+\n)+|no serial devices found\n";
constexpr const char* kUnknownFoo = "teplota: unknown argument 'foo'\nTry 'teplota --help' for what it takes.\n";

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineE2eTest,
    testing::Values(Case{"Help", "--help", 0, kHelpPattern, ""}, Case{"H", "-h", 0, kHelpPattern, ""},
                    Case{"Version", "--version", 0, "teplota [0-9]+(\\.[0-9]+)*\n", ""},
                    Case{"V", "-V", 0, "teplota [0-9]+(\\.[0-9]+)*\n", ""},
                    Case{"ListPorts", "--list-ports", 0, kPortsPattern, ""},
                    Case{"Stray", "foo", 2, "", kUnknownFoo},
                    Case{"StrayAfterHelp", "--help foo", 2, "", kUnknownFoo},
                    Case{"TwoOptions", "--list-ports --version", 2, "",
                         "teplota: one option at a time, not '--list-ports --version'\n"
                         "Try 'teplota --help' for what it takes.\n"},
                    Case{"UnknownOption", "--port=/dev/ttyUSB0", 2, "",
                         "teplota: unknown argument '--port=/dev/ttyUSB0'\nTry 'teplota --help' for what it takes.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same watch sees a plain run: it opens the logs and looks at the
// device, so the silence above is the options' own. Its start fails, so it
// leaves the logs as they were.
TEST(CommandLineE2eTest, WithoutArgumentsTheLoggerStartsAndOpensTheLogs) {
  WatchedFolder folder;
  PaneProgram pane("(cd '" + folder.path().string() + "' && exec " TEPLOTA_BINARY ") 2> err.txt",
                   {"TEPLOTA_COM1=" + (folder.path() / "device").string()});
  ASSERT_EQ(pane.WaitForExit(), 1) << pane.Describe();  // the file is no serial device: no UART
  const std::vector<std::string> events = folder.Events();
  EXPECT_FALSE(events.empty());
  EXPECT_EQ(ReadAll(folder.path() / "teplota.txt"), kOldTemperatures);
  EXPECT_EQ(ReadAll(folder.path() / "prumtep.txt"), kOldAverages);
  EXPECT_NE(pane.ReadFile("err.txt").value_or("").find("not a serial device"), std::string::npos);
}

// The device lines of a port list, each split into its path and the rest.
std::vector<std::pair<std::string, std::string>> DeviceLines(const std::string& list) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("/dev/serial/", 0) == 0 || line.rfind("/dev/", 0) != 0) continue;
    const std::size_t space = line.find(' ');
    lines.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space));
  }
  return lines;
}

// As an ordinary user the same devices are listed, and those the user may
// not open say so instead of passing for free.
TEST(CommandLineE2eTest, ListsPortsAsAnOrdinaryUserToo) {
  WatchedFolder folder;
  // A copy anyone may run, wherever the build tree lies.
  const fs::path program = folder.path() / "teplota";
  fs::copy_file(TEPLOTA_BINARY, program);
  fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  PaneProgram pane(program.string() + " --list-ports > root.txt && setpriv --reuid=nobody --regid=nogroup " +
                       "--clear-groups -- " + program.string() + " --list-ports > nobody.txt 2> err.txt",
                   {});
  ASSERT_EQ(pane.WaitForExit(), 0) << pane.Describe();
  EXPECT_EQ(pane.ReadFile("err.txt"), "");
  const auto as_root = DeviceLines(pane.ReadFile("root.txt").value_or(""));
  const auto as_nobody = DeviceLines(pane.ReadFile("nobody.txt").value_or(""));
  ASSERT_EQ(as_nobody.size(), as_root.size()) << *pane.ReadFile("nobody.txt");
  for (std::size_t i = 0; i < as_root.size(); ++i) {
    const auto& [path, about] = as_nobody[i];
    EXPECT_EQ(path, as_root[i].first);
    // nobody owns no device and is in none of their groups: the others' bits decide.
    const fs::perms perms = fs::status(path).permissions();
    const bool open_to_others =
        (perms & fs::perms::others_read) != fs::perms::none && (perms & fs::perms::others_write) != fs::perms::none;
    EXPECT_EQ(about.find("(not accessible: Permission denied)") != std::string::npos, !open_to_others)
        << path << about;
  }
}

}  // namespace
