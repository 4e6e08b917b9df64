/*
 * Refuses a serial configuration when a device path, links followed, is the pty multiplexer, told
 * by its device number rather than its name.
 */
#include "host/lines/port_setting_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "host/base/message_text.h"

namespace host {

namespace {

// The pty multiplexer's device number, in /dev and in every devpts.
constexpr unsigned kMultiplexerMajor = 5;
constexpr unsigned kMultiplexerMinor = 2;

bool LeadsToThePtyMultiplexer(const std::string& path) {
  struct stat st {};
  // A path that stat cannot examine, such as one that does not exist, counts as no multiplexer and
  // passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return major(st.st_rdev) == kMultiplexerMajor && minor(st.st_rdev) == kMultiplexerMinor;
}

}  // namespace

Status CheckSerialConfig(const SerialConfig& config) {
  for (int index = 0; index < kSerialPortCount; ++index) {
    const SerialPortChoice& choice = config[static_cast<std::size_t>(index)];
    // For a network line path holds an address, so only kDevice is looked up.
    if (choice.kind == SerialLineKind::kDevice && LeadsToThePtyMultiplexer(choice.path)) {
      return Error{ErrorKind::kUnsupported, SerialVariableName(index + 1) + "=" + NameForMessage(choice.path) +
                                                ": the pty multiplexer, no serial device"};
    }
  }
  return {};
}

}  // namespace host
