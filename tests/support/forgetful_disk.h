#pragma once
// A folder on the tests' filesystem that forgets what was never synced
// (support/forgetful_fs.py): the program writes under path(); what a disk
// would hold lies in backing(), which gets a file's bytes only when the
// file is synced and a folder's names only when the folder is. Cut() is
// the power cut. Mounting needs root and /dev/fuse; mounted() says whether
// it worked, reason() why not.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace testsupport {

class ForgetfulDisk {
 public:
  struct Options {
    // Every write, or every file sync, fails with this error ("ENOSPC").
    std::string write_error = {};
    std::string fsync_error = {};
    // Files the disk holds before the start, durable: name and bytes.
    std::map<std::string, std::string> files = {};
  };

  explicit ForgetfulDisk(const Options& options);
  ForgetfulDisk() : ForgetfulDisk(Options{}) {}
  ~ForgetfulDisk();
  ForgetfulDisk(const ForgetfulDisk&) = delete;
  ForgetfulDisk& operator=(const ForgetfulDisk&) = delete;

  bool mounted() const { return pid_ > 0; }
  const std::string& reason() const { return reason_; }
  std::string path() const { return (folder_.path() / "mount").string(); }
  std::string backing() const { return (folder_.path() / "backing").string(); }

  // A file of the disk after the cut; nullopt when there is none.
  std::optional<std::string> BackingFile(std::string_view name) const;
  // What the filesystem noted: "fsync /teplota.txt", "write /x ENOSPC", ...
  std::string Journal() const;

  // The power cut: SIGKILL of the filesystem, and its mount let go.
  void Cut();

 private:
  TempDir folder_{"teplota-forgetful"};
  pid_t pid_ = -1;
  std::string reason_;
};

}  // namespace testsupport
