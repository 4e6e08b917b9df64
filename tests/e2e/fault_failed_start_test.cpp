// A start that fails leaves the folder as it found it. A failed
// installation (no such device, no device at all, one the user may not
// open) ends with exit code 1 and the screen's message; a file refused at
// the start (held by another program, a named pipe, a symbolic link to
// nothing) ends at once with its error number and the reason on standard
// error; a CSV log named like one of the logs is refused with exit code 2
// before anything is opened. Logs that were there keep their bytes, missing
// ones stay missing, no CSV log appears. As root and as an ordinary user.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/pty_pair.h"

namespace {

namespace fs = std::filesystem;
using e2e::LoggerRun;

// What the folder holds: each name with its bytes, or what it is.
std::map<std::string, std::string> Inventory(const fs::path& folder) {
  std::map<std::string, std::string> inventory;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      inventory[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_fifo()) {
      inventory[name] = "named pipe";
    } else if (entry.is_regular_file()) {
      inventory[name] = e2e::ReadFileBytes(entry.path().string()).value_or("(unreadable)");
    } else {
      inventory[name] = "other";
    }
  }
  return inventory;
}

struct StartCase {
  const char* name;
  // Shell lines in the folder, before the program starts and as root.
  std::string setup;
  int exit_code;
  // On standard error; empty: nothing there.
  std::string error_text;
  std::vector<std::string> environment = {};
  // TEPLOTA_COM1; empty: a pty of the run's own, which the program takes.
  std::string device = {};
  // Only where both logs are there before (the case links to one).
  bool needs_logs = false;
};

constexpr const char* kNoHardware = "Zadny hardware na portu 1";

const StartCase kCases[] = {
    {"NoSuchDevice", "", 1, "cannot open /dev/teplota-nonexistent: No such file or directory", {},
     "/dev/teplota-nonexistent"},
    {"NoDevice", "", 1, "", {}, "none"},
    {"AverageLogANamedPipe", "rm -f prumtep.txt; mkfifo -m 666 prumtep.txt", 5,
     "teplota: prumtep.txt: a named pipe without a reader (the log would wait for one)"},
    {"TemperatureLogANamedPipe", "rm -f teplota.txt; mkfifo -m 666 teplota.txt", 5,
     "teplota: teplota.txt: a named pipe without a reader (the log would wait for one)"},
    {"TemperatureLogALinkIntoAMissingFolder", "rm -f teplota.txt; ln -s unmounted/teplota.txt teplota.txt", 3,
     "teplota: teplota.txt: No such file or directory (a symbolic link to nothing)"},
    {"AverageLogALinkToAMissingFolder", "rm -f prumtep.txt; ln -s unmounted/prumtep.txt prumtep.txt", 3,
     "teplota: prumtep.txt: No such file or directory (a symbolic link to nothing)"},
    {"CsvLogANamedPipe", "mkfifo -m 666 log.csv", 5, "teplota: log.csv: a named pipe without a reader (the log would wait for one)",
     {"TEPLOTA_CSV=log.csv"}},
    {"CsvLogALinkIntoAMissingFolder", "ln -s unmounted/log.csv log.csv", 3,
     "teplota: log.csv: No such file or directory (a symbolic link to nothing)", {"TEPLOTA_CSV=log.csv"}},
    {"CsvLogIsTheTemperatureLog", "", 2, "teplota: TEPLOTA_CSV names the log teplota.txt\n",
     {"TEPLOTA_CSV=teplota.txt"}},
    {"CsvLogIsTheTemperatureLogDotted", "", 2, "teplota: TEPLOTA_CSV names the log teplota.txt\n",
     {"TEPLOTA_CSV=./teplota.txt"}},
    {"CsvLogIsTheAverageLog", "", 2, "teplota: TEPLOTA_CSV names the log prumtep.txt\n",
     {"TEPLOTA_CSV=prumtep.txt"}},
    {"CsvLogLinksToTheTemperatureLog", "ln -s teplota.txt log.csv", 2,
     "teplota: TEPLOTA_CSV names the log teplota.txt\n", {"TEPLOTA_CSV=log.csv"}, {}, true},
    {"DeviceIsThePtyMultiplexer", "", 2, "teplota: TEPLOTA_COM1=/dev/ptmx: the pty multiplexer, no serial device\n",
     {}, "/dev/ptmx"},
    {"DeviceLinksToThePtyMultiplexer", "ln -s /dev/pts/ptmx thermometer", 2,
     "teplota: TEPLOTA_COM1=thermometer: the pty multiplexer, no serial device\n", {}, "thermometer"},
    {"CsvLogNameWithALineEnd", "", 2, "teplota: TEPLOTA_CSV=\"log\\x0A.csv\": the name holds a control character\n",
     {"TEPLOTA_CSV=log\n.csv"}},
    {"CsvLogIsAHardLinkOfTheAverageLog", "ln prumtep.txt log.csv", 2,
     "teplota: TEPLOTA_CSV names the log prumtep.txt\n", {"TEPLOTA_CSV=log.csv"}, {}, true},
    {"CsvLogIsTheMqttQueue", "", 2, "teplota: TEPLOTA_CSV names the MQTT queue teplota-mqtt.queue\n",
     {"TEPLOTA_CSV=teplota-mqtt.queue", "TEPLOTA_MQTT=mqtt://127.0.0.1:1/lab/t1"}},
    // The queue of the readings for a broker is made with the first reading: none here.
    {"NoSuchDeviceWithMqtt", "", 1, "cannot open /dev/teplota-nonexistent: No such file or directory",
     {"TEPLOTA_MQTT=mqtt://127.0.0.1:1/lab/t1"}, "/dev/teplota-nonexistent"},
    {"AverageLogANamedPipeWithMqtt", "rm -f prumtep.txt; mkfifo -m 666 prumtep.txt", 5,
     "teplota: prumtep.txt: a named pipe without a reader (the log would wait for one)", {"TEPLOTA_MQTT=mqtt://127.0.0.1:1/lab/t1"}},
};

// Each case with the logs there before (old text) and with none.
class FaultFailedStartTest : public e2e::EveryUserTest {
 protected:
  void Check(const StartCase& c, bool logs_there, const std::vector<std::string>& environment,
             const std::string& device, const std::function<void()>& before_start = {}) {
    SCOPED_TRACE(std::string(c.name) + (logs_there ? ", logs there" : ", no logs"));
    const fs::path here = folder();
    for (const fs::directory_entry& entry : fs::directory_iterator(here)) fs::remove_all(entry.path());
    const std::string logs = logs_there ? std::string(e2e::kOldLogs) + "; chmod 666 teplota.txt prumtep.txt; " : "";
    const std::string setup = "cd '" + here.string() + "' && " + logs + (c.setup.empty() ? ":" : c.setup);
    ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
    const auto before = Inventory(here);
    if (before_start) before_start();

    LoggerRun run({.device = device,
                   .setup = "",
                   .work_directory = here.string(),
                   .environment = environment,
                   .capture_errors = true,
                   .as_nobody = as_nobody()});
    ASSERT_EQ(run.pane().WaitForExit(), c.exit_code) << run.pane().Describe() << run.StandardError();
    if (c.error_text.empty()) {
      EXPECT_EQ(run.StandardError(), "");
    } else {
      EXPECT_NE(run.StandardError().find(c.error_text), std::string::npos) << run.StandardError();
    }
    if (c.exit_code == 1) {
      EXPECT_EQ(run.pane().Rows()[3], kNoHardware) << run.pane().Describe();
    }
    EXPECT_EQ(Inventory(here), before);
    EXPECT_TRUE(run.pane().TerminalRestored());
  }
};

TEST_P(FaultFailedStartTest, LeavesTheFolderAsItWas) {
  for (const StartCase& c : kCases) {
    for (const bool logs_there : {true, false}) {
      if (c.needs_logs && !logs_there) continue;
      Check(c, logs_there, c.environment, c.device);
    }
  }
}

// A device the user may not open (a pty of root's, mode 600) is an
// installation that fails.
TEST_P(FaultFailedStartTest, ADeviceTheUserMayNotOpenLeavesTheFolderAsItWas) {
  if (!as_nobody()) GTEST_SKIP() << "root may open every device";
  testsupport::PtyPair device;
  ASSERT_EQ(chmod(device.slave_path().c_str(), 0600), 0);
  const StartCase c{"ADeviceTheUserMayNotOpen", "", 1, "Permission denied"};
  for (const bool logs_there : {true, false}) Check(c, logs_there, {}, device.slave_path());
}

// Another program holds prumtep.txt: teplota.txt, opened first, is left
// as it was, and so is prumtep.txt.
TEST_P(FaultFailedStartTest, AnAverageLogAnotherProgramHoldsLeavesTheFolderAsItWas) {
  const StartCase c{"AverageLogHeld", "printf 'held\\r\\n' > prumtep.txt; chmod 666 prumtep.txt", 5,
                    "teplota: prumtep.txt: in use by another program"};
  for (const bool logs_there : {true, false}) {
    int held = -1;
    Check(c, logs_there, {}, "", [&] {
      held = ::open((folder() + "/prumtep.txt").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    });
    if (held >= 0) ::close(held);
  }
}

INSTANTIATE_TEST_SUITE_P(Users, FaultFailedStartTest, testing::Bool(), e2e::UserName);

}  // namespace
