/*
 * Sets up a folder served by a separate FUSE process and simulates losing power by killing that
 * process. The constructor prepares the backing folder, forks the filesystem script and waits
 * until the mount appears or the child ends. pid_ carries the state: above zero means mounted and
 * running, and any failure leaves it at -1 with the cause in reason_ rather than throwing. Cut
 * ends the process, after which BackingFile reads the plain files left behind.
 */
#include "tests/support/forgetful_disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/wait_until.h"

namespace testsupport {

namespace {

std::optional<std::string> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Whether `path` lies on another filesystem than its folder: mounted.
bool IsMountPoint(const std::string& path) {
  struct stat here {};
  struct stat above {};
  return ::stat(path.c_str(), &here) == 0 && ::stat((path + "/..").c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

}  // namespace

ForgetfulDisk::ForgetfulDisk(const Options& options) {
  std::filesystem::create_directory(path());
  std::filesystem::create_directory(backing());
  // These go straight into the backing folder before the filesystem starts, so they need no sync
  // to count as durable.
  for (const auto& [name, bytes] : options.files) std::ofstream(backing() + "/" + name, std::ios::binary) << bytes;
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = "FUSE needs root and /dev/fuse";
    return;
  }
  std::vector<std::string> args = {"/usr/bin/python3", TEPLOTA_FORGETFUL_FS, backing(), path(),
                                   "--journal", (folder_.path() / "journal").string()};
  if (!options.write_error.empty()) args.insert(args.end(), {"--write-error", options.write_error});
  if (!options.fsync_error.empty()) args.insert(args.end(), {"--fsync-error", options.fsync_error});
  const std::string errors = (folder_.path() / "errors").string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    reason_ = "cannot fork";
    return;
  }
  if (pid == 0) {
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // dup2 clears close-on-exec on the copy, so standard error survives the exec while err itself
    // is closed by it.
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  const bool up = WaitUntil([&] {
    // A child that ended early is reaped here, and true stops the wait at once; pid_ at -1 then
    // tells this case from a real mount.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return IsMountPoint(path());
  });
  if (!up || pid_ < 0) {
    reason_ = "the filesystem did not mount: " + Read(errors).value_or("");
    if (pid_ > 0) Cut();
    pid_ = -1;
  }
}

ForgetfulDisk::~ForgetfulDisk() { Cut(); }

void ForgetfulDisk::Cut() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Clearing the pid makes a second Cut, such as the destructor's, do nothing. The mount outlives
  // the killed process, so it is detached separately.
  pid_ = -1;
  ::umount2(path().c_str(), MNT_DETACH);
}

std::optional<std::string> ForgetfulDisk::BackingFile(std::string_view name) const {
  return Read(backing() + "/" + std::string(name));
}

std::string ForgetfulDisk::Journal() const { return Read((folder_.path() / "journal").string()).value_or(""); }

}  // namespace testsupport
