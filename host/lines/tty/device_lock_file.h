#pragma once
// The lock files other programs leave for a serial device they hold:
// "LCK..ttyUSB0" in /run/lock (or /var/lock), holding the process id of the
// holder as text ("      1234\n") or, from older programs, as a binary int.
// A file whose process is gone is stale and holds nothing.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace host {

// The folders lock files are kept in, in the order they are looked at.
std::span<const std::filesystem::path> DeviceLockFolders();

// The name of the lock file for a device node: "LCK..ttyUSB0" for
// /dev/ttyUSB0, "LCK..pts_3" for /dev/pts/3 (a slash inside /dev becomes an
// underscore); empty for a path outside /dev.
std::string DeviceLockName(const std::filesystem::path& device_node);

// The process id in a lock file's contents, if it names one.
std::optional<pid_t> LockFileProcess(const std::string& contents);

// Whether another live process holds a lock file for the device node in
// one of the folders: the lock file's path and the process, for a message.
struct DeviceLockHolder {
  std::filesystem::path lock_file;
  pid_t process = 0;
};
std::optional<DeviceLockHolder> FindDeviceLockHolder(const std::filesystem::path& device_node,
                                                     std::span<const std::filesystem::path> folders);

}  // namespace host
