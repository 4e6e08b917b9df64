/*
 * Tells which terminal a descriptor reaches, and whether a vanished device may be opened again
 * under its old path. DescribeDeviceName takes a snapshot while the device is open, and MayReopen
 * later compares it with what the path is by then. Both look at the path with lstat, so that a
 * link is judged as itself and not by its target.
 */
#include "host/lines/tty/serial_device_name.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

namespace host {

namespace {

// Unix98 pty slaves (/dev/pts/N) have these major numbers.
constexpr unsigned kFirstPtySlaveMajor = 136;
constexpr unsigned kLastPtySlaveMajor = 143;

}  // namespace

dev_t TerminalDeviceOf(int fd) {
  unsigned int number = 0;
  // The kernel's own encoding of the number is the one st_rdev uses.
  if (::ioctl(fd, TIOCGDEV, &number) == 0) return static_cast<dev_t>(number);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return st.st_rdev;
  // 0 means no terminal was found; OwnTerminals leaves it out.
  return 0;
}

std::vector<dev_t> OwnTerminals() {
  std::vector<dev_t> terminals;
  const auto add = [&](int fd) {
    if (!::isatty(fd)) return;
    const dev_t device = TerminalDeviceOf(fd);
    // Started from a shell, the controlling terminal and the three standard descriptors are often
    // one device, which is listed once.
    if (device != 0 && std::find(terminals.begin(), terminals.end(), device) == terminals.end()) {
      terminals.push_back(device);
    }
  };
  // Without a controlling terminal this open fails, and only the standard descriptors are looked
  // at.
  const int controlling = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (controlling >= 0) {
    add(controlling);
    ::close(controlling);
  }
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) add(fd);
  return terminals;
}

DeviceName DescribeDeviceName(const std::string& path, int fd) {
  DeviceName name;
  struct stat st {};
  // Whether it is a pty is asked of the open descriptor, which cannot change under the check as
  // the path can.
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    const unsigned major_number = major(st.st_rdev);
    name.pty = major_number >= kFirstPtySlaveMajor && major_number <= kLastPtySlaveMajor;
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    name.link = true;
    name.link_filesystem = link.st_dev;
    name.link_inode = link.st_ino;
    name.link_changed = link.st_ctim;
  }
  return name;
}

bool MayReopen(const std::string& path, const DeviceName& vanished) {
  if (!vanished.pty) return true;
  if (!vanished.link) return false;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  // The inode alone does not tell links apart, since a file system may give a new link the number
  // of the one just removed; the change time then shows the difference.
  return link.st_dev != vanished.link_filesystem || link.st_ino != vanished.link_inode ||
         link.st_ctim.tv_sec != vanished.link_changed.tv_sec || link.st_ctim.tv_nsec != vanished.link_changed.tv_nsec;
}

}  // namespace host
