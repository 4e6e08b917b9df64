#pragma once
// What the process's environment asks of the program itself (the serial
// ports are the bridges' own): TEPLOTA_CSV names the CSV log kept beside
// the fixed logs. Read once, when the host session starts, and handed to
// the program.

#include <optional>
#include <string>
#include <string_view>

#include "host/base/host_error.h"
#include "host/lines/serial_config.h"

namespace host {

// The longest file name the program's text files hold.
inline constexpr std::size_t kMaxProgramFileName = 79;

struct ProgramEnvironment {
  std::string csv_log;  // empty: no CSV log
};

// From an environment lookup. Unset or empty, TEPLOTA_CSV asks for no CSV
// log; a name longer than the program's files take is refused rather than
// cut, which would write to another file (kUnsupported, the message naming
// the variable and its value), and so is a name that holds a control
// character (a line end, an escape), and a name of one of the two logs in
// the current folder, however it is spelt or linked ("TEPLOTA_CSV names
// the log teplota.txt"), or of the MQTT queue there. Looks at the
// filesystem, and changes nothing.
Result<ProgramEnvironment> ParseProgramEnvironment(const EnvironmentLookup& lookup);

// Whether two names lead to one file: the same device and inode where both
// are there, else the same path once it is made absolute and normalised.
bool NameTheSameFile(const std::string& a, const std::string& b);

// ParseProgramEnvironment over the process's environment.
Result<ProgramEnvironment> ProgramEnvironmentFromProcess();

}  // namespace host
