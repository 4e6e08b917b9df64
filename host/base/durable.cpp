/*
 * Each failed sync or open becomes a Status carrying its errno, and both folder calls end in
 * SyncFolder, which opens its own descriptor.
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

Status SyncFolder(const std::string& folder) {
  const int fd = RetryInterrupted(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return ErrorFromErrno("cannot open", folder, errno);
  // The errno is kept before close, which may overwrite it.
  const int error = RetryInterrupted([&] { return ::fsync(fd); }) != 0 ? errno : 0;
  ::close(fd);
  if (error != 0 && error != EINVAL) return ErrorFromErrno("cannot sync", folder, error);
  return {};
}

Status SyncFolderOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  // "data.log" has no slash and syncs ".", "/data.log" syncs "/" rather than an empty name, and
  // "logs/data.log" syncs "logs".
  if (slash == std::string::npos) return SyncFolder(".");
  return SyncFolder(slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace host
