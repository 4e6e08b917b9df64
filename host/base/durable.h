#pragma once
// Making what was written survive a power cut: a file's data on the disk
// itself (not only in the system's cache), and a folder's names, which a
// file just created, renamed or removed needs as well. For every file the
// host keeps: the logs and whatever else must outlast a power cut.
//
//   write(fd, ...);  SyncData(fd, path);         // the bytes are durable
//   SyncFolderOf(path);                          // and so is the new name
//
// A failure is the system's error (EIO: the device failed; ENOSPC or
// EDQUOT: a filesystem that reserves its blocks only when it writes them
// out found none), which the caller must treat as a failed write.

#include <string>

#include "host/base/host_error.h"
#include "host/base/unique_fd.h"

namespace host {

// fdatasync of the descriptor, retried when a signal interrupts it.
[[nodiscard]] Status SyncData(int fd, const std::string& path);

// fsync of the folder itself. A filesystem that cannot sync a folder says
// EINVAL: its names are as durable as it makes them, which is no error.
[[nodiscard]] Status SyncFolder(const std::string& folder);

// SyncFolder of the folder that holds `path` ("." for a bare name).
[[nodiscard]] Status SyncFolderOf(const std::string& path);

// The folder that holds `path`: "." for a bare name, "/" for a name in it.
std::string FolderOf(const std::string& path);
// The folder opened for a sync of its own (fsync of this descriptor).
[[nodiscard]] Result<UniqueFd> OpenFolder(const std::string& folder);

}  // namespace host
