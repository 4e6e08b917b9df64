#include "host/lines/tty/tty_listing.h"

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
#include <span>
#include <string_view>
#include <utility>

#include "host/lines/tty/device_lock_file.h"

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

// Which process holds each character device, as far as the processes one
// may see tell: their open descriptors under proc, each looked at with
// stat (which opens nothing). The listing's own process is not looked at.
class DeviceHolders {
 public:
  explicit DeviceHolders(const fs::path& proc) {
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      if (pid == self) continue;
      Look(it->path(), pid);
    }
  }

  // "process 1234 (minicom)" for a process holding the device; empty for none.
  std::string HolderOf(dev_t device) const {
    for (const auto& [held, holder] : held_) {
      if (held == device) return holder;
    }
    return {};
  }
  // Some process's descriptors could not be looked at.
  bool unseen() const { return unseen_; }

 private:
  void Look(const fs::path& process, const std::string& pid) {
    std::error_code ec;
    fs::directory_iterator fds(process / "fd", ec);
    if (ec) {
      // Another user's process; one that ended meanwhile holds nothing.
      if (ec.value() == EACCES || ec.value() == EPERM) unseen_ = true;
      return;
    }
    for (fs::directory_iterator end; fds != end; fds.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::stat(fds->path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      if (HolderOf(st.st_rdev).empty()) {
        const std::string comm = ReadAttribute(process / "comm").value_or("");
        held_.emplace_back(st.st_rdev, "process " + pid + (comm.empty() ? "" : " (" + comm + ")"));
      }
    }
  }

  std::vector<std::pair<dev_t, std::string>> held_;
  bool unseen_ = false;
};

// Who holds the device node, if anyone: a process, then a lock file.
void FindUse(const fs::path& node, const struct stat& st, const DeviceHolders& holders,
             const DeviceUseSources& sources, ListedDevice& device) {
  if (std::string holder = holders.HolderOf(st.st_rdev); !holder.empty()) {
    device.use = DeviceUse::kInUse;
    device.holder = std::move(holder);
  } else if (const auto lock = FindDeviceLockHolder(device.path, sources.lock_folders)) {
    device.use = DeviceUse::kInUse;
    device.holder = lock->lock_file.string() + " of process " + std::to_string(lock->process);
  } else if (holders.unseen()) {
    device.use = DeviceUse::kUnknown;
  }
  // Whether the user may open it, asked without opening it.
  if (::access(node.c_str(), R_OK | W_OK) != 0) device.no_access = std::strerror(errno);
}

// A tty of root/sys/class/tty with hardware behind it and a node in root/dev.
std::optional<ListedDevice> ListedTty(const fs::path& root, const fs::path& sys, const fs::path& tty,
                                      const DeviceHolders& holders, const DeviceUseSources& sources) {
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
  FindUse(node, st, holders, sources, listed);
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

std::vector<fs::path> DeviceUseSources::DefaultLockFolders() {
  const std::span<const fs::path> folders = DeviceLockFolders();
  return {folders.begin(), folders.end()};
}

SerialPortList ListSerialPorts(const fs::path& root, const DeviceUseSources& sources) {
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
  const DeviceHolders holders(sources.proc);
  for (const std::string& name : SortedNames(class_dir)) {
    if (auto listed = ListedTty(root, sys, class_dir / name, holders, sources)) {
      list.devices.push_back(std::move(*listed));
    }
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
        text += "  (in use by " + Printable(device.holder) + ")";
        break;
      case DeviceUse::kUnknown:
        text += "  (in use: unknown, other users' processes cannot be seen)";
        break;
    }
    if (!device.no_access.empty()) text += "  (not accessible: " + device.no_access + ")";
    text += "\n";
  }
  return text;
}

}  // namespace host
