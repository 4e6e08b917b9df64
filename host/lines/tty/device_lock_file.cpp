/*
 * Finds out whether another running process claims a serial device through a lock file. The device
 * path becomes a file name, that name is tried in each folder in turn, and the contents are turned
 * into a process id, which counts only if it belongs to a live process other than this one. Files
 * that cannot be opened, are too long or name no process are passed over, so one bad file does not
 * end the search.
 */
#include "host/lines/tty/device_lock_file.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

namespace host {

namespace fs = std::filesystem;

namespace {

// A lock file is a few bytes; anything longer is no lock file.
constexpr std::size_t kLongestLockFile = 64;

// Signal 0 delivers nothing and only checks that the process could be signalled. pid must be
// positive, since kill takes 0 and negative numbers as groups of processes; LockFileProcess lets
// neither through.
bool ProcessLives(pid_t pid) {
  // EPERM: it lives, as another user's process.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::span<const fs::path> DeviceLockFolders() {
  static const std::array<fs::path, 2> kFolders{fs::path("/run/lock"), fs::path("/var/lock")};
  return kFolders;
}

std::string DeviceLockName(const fs::path& device_node) {
  // Normalizing works on the text alone: /dev/./ttyS0 gives LCK..ttyS0, but a symbolic link keeps
  // its own name, so a caller that has one must resolve it first.
  const std::string path = device_node.lexically_normal().string();
  constexpr std::string_view kDev = "/dev/";
  if (path.size() <= kDev.size() || path.compare(0, kDev.size(), kDev) != 0) return {};
  std::string name = "LCK.." + path.substr(kDev.size());
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

std::optional<pid_t> LockFileProcess(const std::string& contents) {
  // Text: the number, with blanks before it and a line end after it.
  std::size_t at = contents.find_first_not_of(" \t");
  if (at != std::string::npos && contents[at] >= '0' && contents[at] <= '9') {
    long value = 0;
    const char* end = contents.data() + contents.size();
    const auto [stop, ec] = std::from_chars(contents.data() + at, end, value);
    // A number too long for a long is reported through ec; the upper bound keeps the cast to pid_t
    // from changing the value.
    if (ec != std::errc() || value <= 0 || value > 0x3FFFFFFF) return std::nullopt;
    for (const char* p = stop; p != end; ++p) {
      if (*p != '\n' && *p != ' ' && *p != '\t' && *p != '\r') return std::nullopt;
    }
    return static_cast<pid_t>(value);
  }
  // Binary: exactly the bytes of an int, in the machine's order.
  if (contents.size() == sizeof(int)) {
    int value = 0;
    // Copied rather than read through a cast pointer, since the string's bytes need not be aligned
    // for an int.
    std::memcpy(&value, contents.data(), sizeof value);
    if (value > 0) return static_cast<pid_t>(value);
  }
  return std::nullopt;
}

std::optional<DeviceLockHolder> FindDeviceLockHolder(const fs::path& device_node,
                                                     std::span<const fs::path> folders) {
  const std::string name = DeviceLockName(device_node);
  if (name.empty()) return std::nullopt;
  for (const fs::path& folder : folders) {
    const fs::path file = folder / name;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string contents;
    // One byte more than allowed is asked for: 65 bytes read mean the file is too long, 64 or
    // fewer are all of it.
    contents.resize(kLongestLockFile + 1);
    in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    contents.resize(static_cast<std::size_t>(in.gcount()));
    if (contents.size() > kLongestLockFile) continue;
    const std::optional<pid_t> pid = LockFileProcess(contents);
    if (pid && *pid != ::getpid() && ProcessLives(*pid)) return DeviceLockHolder{file, *pid};
  }
  return std::nullopt;
}

}  // namespace host
