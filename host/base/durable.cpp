/*
 * Forces file data and folder entries out to the device and hands a failure back as an error that
 * names the path.
 */
#include "host/base/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/base/retry_interrupted.h"

namespace host {

Status SyncData(int fd, const std::string& path) {
  if (RetryInterrupted([&] { return ::fdatasync(fd); }) != 0) return ErrorFromErrno("cannot sync", path, errno);
  return {};
}

Result<UniqueFd> OpenFolder(const std::string& folder) {
  // O_DIRECTORY makes the open fail on anything but a folder.
  UniqueFd fd(RetryInterrupted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return ErrorFromErrno("cannot open", folder, errno);
  return fd;
}

Status SyncFolder(const std::string& folder) {
  Result<UniqueFd> opened = OpenFolder(folder);
  if (!opened) return opened.error();
  // errno is saved at once, before another call can change it.
  const int error = RetryInterrupted([&] { return ::fsync(opened.value().get()); }) != 0 ? errno : 0;
  if (error != 0 && error != EINVAL) return ErrorFromErrno("cannot sync", folder, error);
  return {};
}

std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a.txt" the slash is at 0 and substr would give an empty name; "logs/a.txt" gives "logs".
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status SyncFolderOf(const std::string& path) { return SyncFolder(FolderOf(path)); }

}  // namespace host
