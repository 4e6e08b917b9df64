#pragma once
// Whether two descriptors show the same terminal, however each was opened
// (/dev/tty, the device's own name, a descriptor inherited).

namespace host {

// True when both descriptors are the same terminal device.
bool SameTerminal(int fd, int other_fd);

}  // namespace host
