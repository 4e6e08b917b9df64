#pragma once
// What a serial device's path and descriptor stand for: the terminal device
// behind them, whether it is a pty, and the name it was opened by, so that
// a vanished device is opened again only where the same device can come
// back, and the program's own terminal is never taken as a serial line.

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace host {

// The device number of the terminal a descriptor reaches: /dev/tty gives
// the controlling terminal's, not its own.
dev_t TerminalDeviceOf(int fd);

// The terminals this program runs in: its controlling terminal and those
// of its standard input, output and error.
std::vector<dev_t> OwnTerminals();

// A path as it was when its device was opened.
struct DeviceName {
  bool pty = false;   // a pty slave (/dev/pts/N)
  bool link = false;  // the path itself is a symbolic link ...
  dev_t link_filesystem = 0;
  ino_t link_inode = 0;
  timespec link_changed{};  // ... this one
};
DeviceName DescribeDeviceName(const std::string& path, int fd);

// Whether a device that vanished may be opened again at path. A tty or USB
// adapter comes back under its name; a pty never does: the next pty with
// the same number is another program's. Only a link that was pointed anew
// since (a new link in its place) leads to a pty again.
bool MayReopen(const std::string& path, const DeviceName& vanished);

}  // namespace host
