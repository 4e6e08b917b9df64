#include "host/lines/tty/tty_listing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include "host/base/retry_interrupted.h"
#include "host/lines/tty/tty_device.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// Names as people sort them: ttyS2 before ttyS10.
bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t a_end = i;
      std::size_t b_end = j;
      while (a_end < a.size() && digit(a[a_end])) ++a_end;
      while (b_end < b.size() && digit(b[b_end])) ++b_end;
      std::string_view x = a.substr(i, a_end - i);
      std::string_view y = b.substr(j, b_end - j);
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = a_end;
      j = b_end;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// USB descriptors come from the device itself and names from whoever made
// the node: control characters are shown as '?' and never reach the terminal.
std::string Printable(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
}

// A sysfs attribute's first line, blanks trimmed; nullopt when missing or empty.
std::optional<std::string> ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return std::nullopt;
  return Printable(std::move(text));
}

bool Within(const fs::path& dir, const fs::path& top) {
  const auto [end, ignored] = std::mismatch(top.begin(), top.end(), dir.begin(), dir.end());
  return end == top.end();
}

// The directories from `start` up to `top`, nearest first.
std::vector<fs::path> Ancestors(const fs::path& start, const fs::path& top) {
  std::vector<fs::path> dirs;
  for (fs::path dir = start; Within(dir, top) && dir != top; dir = dir.parent_path()) dirs.push_back(dir);
  return dirs;
}

// The driver bound nearest to the tty: the serial core's own "port" and
// "ctrl" devices in between are not what anyone calls the driver.
std::string DriverOf(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(dir / "driver", ec);
    if (ec) continue;
    if (target.string().find("/serial-base/") != std::string::npos) continue;
    return target.filename().string();
  }
  return {};
}

// "USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3" from the nearest USB device.
std::string UsbDetails(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    const std::optional<std::string> vendor = ReadAttribute(dir / "idVendor");
    if (!vendor) continue;
    std::string text = "USB " + *vendor + ":" + ReadAttribute(dir / "idProduct").value_or("????");
    for (const char* name : {"manufacturer", "product"}) {
      if (const auto value = ReadAttribute(dir / name)) text += " " + *value;
    }
    if (const auto serial = ReadAttribute(dir / "serial")) text += ", serial " + *serial;
    return text;
  }
  return {};
}

// The serial core's port types that PCs carry.
std::string UartName(int type) {
  static constexpr std::array<std::pair<int, const char*>, 10> kNames{{{1, "8250"},
                                                                       {2, "16450"},
                                                                       {3, "16550"},
                                                                       {4, "16550A"},
                                                                       {6, "16650"},
                                                                       {7, "16650V2"},
                                                                       {8, "16750"},
                                                                       {10, "16C950"},
                                                                       {11, "16654"},
                                                                       {12, "16850"}}};
  for (const auto& [number, name] : kNames) {
    if (number == type) return name;
  }
  return "UART type " + std::to_string(type);
}

// "16550A, I/O 0x3F8, IRQ 4" for a port of the serial core.
std::string UartDetails(const fs::path& tty, int type) {
  std::string text = UartName(type);
  if (const auto port = ReadAttribute(tty / "port"); port && *port != "0x0") text += ", I/O " + *port;
  if (const auto irq = ReadAttribute(tty / "irq"); irq && *irq != "0") text += ", IRQ " + *irq;
  return text;
}

// The bridge's own test of exclusive use: another program's exclusive mode
// refuses the open (root passes it, but can see it), and another program's
// lock refuses ours. Nothing is set: the lock, when had, goes at once with
// the descriptor, and the line settings are never touched.
void ProbeUse(const fs::path& node, ListedDevice& device) {
  const UniqueFd fd(
      RetryInterrupted([&] { return ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == EBUSY) {
      device.use = DeviceUse::kInUse;
    } else {
      device.use = error == EACCES || error == EPERM ? DeviceUse::kNoAccess : DeviceUse::kCannotOpen;
      device.reason = std::strerror(error);
    }
    return;
  }
  int exclusive = 0;
  if (::ioctl(fd.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    device.use = DeviceUse::kInUse;
    return;
  }
  if (RetryInterrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) device.use = DeviceUse::kInUse;
    return;
  }
  ::flock(fd.get(), LOCK_UN);
}

// A tty of root/sys/class/tty with hardware behind it and a node in root/dev.
std::optional<ListedDevice> ListedTty(const fs::path& root, const fs::path& sys, const fs::path& tty) {
  std::error_code ec;
  const fs::path device_dir = fs::canonical(tty / "device", ec);
  if (ec) return std::nullopt;  // a pty, a virtual console: no device behind it
  int type = -1;
  if (const auto text = ReadAttribute(tty / "type")) {
    type = std::atoi(text->c_str());
    if (type == 0) return std::nullopt;  // a serial core port where no UART answered
  }
  const std::string name = tty.filename().string();
  const fs::path node = root / "dev" / name;
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;

  const std::vector<fs::path> dirs = Ancestors(device_dir, sys);
  ListedDevice listed;
  listed.path = "/dev/" + name;
  listed.driver = DriverOf(dirs);
  listed.details = type > 0 ? UartDetails(tty, type) : UsbDetails(dirs);
  ProbeUse(node, listed);
  return listed;
}

std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  return names;
}

}  // namespace

SerialPortList ListSerialPorts(const fs::path& root) {
  SerialPortList list;
  for (const char* kind : {"by-id", "by-path"}) {
    const fs::path shown_dir = fs::path("/dev/serial") / kind;
    const fs::path dir = root / "dev/serial" / kind;
    for (const std::string& name : SortedNames(dir)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(dir / name, ec);
      if (ec || !fs::exists(dir / name, ec)) continue;  // not a link, or a dangling one
      const fs::path shown_target = target.is_absolute() ? target : (shown_dir / target).lexically_normal();
      list.stable_names.push_back({(shown_dir / name).string(), shown_target.string()});
    }
  }

  std::error_code ec;
  const fs::path sys = fs::canonical(root / "sys", ec);
  if (ec) return list;
  const fs::path class_dir = root / "sys/class/tty";
  for (const std::string& name : SortedNames(class_dir)) {
    if (auto listed = ListedTty(root, sys, class_dir / name)) list.devices.push_back(std::move(*listed));
  }
  return list;
}

std::string FormatSerialPortList(const SerialPortList& list) {
  if (list.stable_names.empty() && list.devices.empty()) return "no serial devices found\n";
  std::string text;
  for (const StableName& name : list.stable_names) {
    text += Printable(name.path) + " -> " + Printable(name.target) + "\n";
  }
  for (const ListedDevice& device : list.devices) {
    text += Printable(device.path);
    std::string about = device.driver;
    if (!device.details.empty()) about += (about.empty() ? "" : ", ") + device.details;
    if (!about.empty()) text += "  " + about;
    switch (device.use) {
      case DeviceUse::kFree:
        break;
      case DeviceUse::kInUse:
        text += "  (in use by another program)";
        break;
      case DeviceUse::kNoAccess:
        text += "  (not accessible: " + device.reason + ")";
        break;
      case DeviceUse::kCannotOpen:
        text += "  (cannot be opened: " + device.reason + ")";
        break;
    }
    text += "\n";
  }
  return text;
}

}  // namespace host
