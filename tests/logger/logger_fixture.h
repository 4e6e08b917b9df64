#pragma once
// The logger run whole on the deterministic machine: a scripted line on
// port 1, keys, and the lines the program writes.

#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "machine/uart8250.h"
#include "tests/logger/scripted_line.h"
#include "tests/support/test_machine.h"

namespace testsupport {

// Records what the program asks of the host line.
class RecordingLine final : public machine::SerialLine {
 public:
  void Transmit(std::uint8_t) override { ++transmitted; }
  void LineSettingsChanged(const machine::LineSettings& s) override { settings = s; }
  void ModemOutputsChanged(bool dtr, bool rts) override { modem.push_back({dtr, rts}); }

  int transmitted = 0;
  machine::LineSettings settings;
  std::vector<std::pair<bool, bool>> modem;
};

inline std::string FileLine(const std::string& reading) { return "Namerena teplota je :" + reading + " st.Celsia\r\n"; }
inline std::string ScreenLine(const std::string& reading) { return "Namerena teplota je: " + reading + " st.Celsia"; }
inline std::string AverageLine(const std::string& average) {
  return "Prumerna teplota po 5 merenich je:" + average + " st.Celsia\r\n";
}

class LoggerTest : public MachineTest {
 protected:
  LoggerTest() { uart_.ConnectLine(&line_); }

  // Runs the program with the script; gives its exit code.
  int Run(std::vector<LineStep> steps, bool with_uart = true, const ProgramSettings& settings = {}) {
    ScriptedLine script(machine_, uart_, std::move(steps));
    machine_.SetIdleWaiter(&script);
    machine::PortBus::Registration port;
    if (with_uart) port = machine_.AttachSerialPort(uart_, 4);
    const int code = ExitCodeOf([&settings] { RunProgram(settings); });
    machine_.SetIdleWaiter(nullptr);
    return code;
  }
  std::string Log() { return dos_.disk["teplota.txt"]; }
  std::string Averages() { return dos_.disk["prumtep.txt"]; }

  machine::Uart8250 uart_{0x3F8};
  RecordingLine line_;
};

}  // namespace testsupport
