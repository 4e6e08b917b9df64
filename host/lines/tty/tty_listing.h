#pragma once
// The serial devices a user could name in TEPLOTA_COM1, as the kernel shows
// them: the stable names udev makes under /dev/serial/by-id and by-path, and
// the tty devices that have hardware behind them (USB adapters, CDC ACM
// devices, built-in ports whose UART the kernel found). Ptys and virtual
// consoles are not listed. Everything is read under a root folder, "/" on
// the machine, a built tree in tests:
//
//   std::fputs(host::FormatSerialPortList(host::ListSerialPorts("/")).c_str(), stdout);

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace host {

// Whether another program holds a device, told without opening it (an
// open raises and drops DTR and RTS, which resets many boards): a process
// that has it open, as /proc shows the processes one may see, or a lock
// file in /run/lock (LCK..ttyUSB0) naming a live process. Unknown where a
// process that may hold it cannot be seen (another user's, for anyone but
// root) and nothing else tells.
enum class DeviceUse : std::uint8_t { kFree, kInUse, kUnknown };

struct ListedDevice {
  std::string path;    // "/dev/ttyUSB0"
  std::string driver;  // "ftdi_sio"; empty when the kernel names none
  // "USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3", "16550A, I/O 0x3F8, IRQ 4"
  std::string details;
  DeviceUse use = DeviceUse::kFree;
  // For kInUse: "process 1234 (minicom)", "/run/lock/LCK..ttyS0 of process 1234".
  std::string holder;
  // Why the user may not open it ("Permission denied"); empty when one may.
  std::string no_access;
};

// Where the listing looks for who holds a device.
struct DeviceUseSources {
  std::filesystem::path proc = "/proc";
  std::vector<std::filesystem::path> lock_folders = DefaultLockFolders();

  static std::vector<std::filesystem::path> DefaultLockFolders();
};

// A link under /dev/serial: "/dev/serial/by-id/usb-..." to "/dev/ttyUSB0".
struct StableName {
  std::string path;
  std::string target;
};

struct SerialPortList {
  std::vector<StableName> stable_names;  // by-id, then by-path, each in name order
  std::vector<ListedDevice> devices;     // in name order, ttyS2 before ttyS10
};

// Reads root/sys/class/tty and root/dev; paths in the result are as seen
// from root ("/dev/ttyUSB0"). No device is opened.
SerialPortList ListSerialPorts(const std::filesystem::path& root, const DeviceUseSources& sources = {});

// One line per name, stable names first; "no serial devices found" when
// there are none.
std::string FormatSerialPortList(const SerialPortList& list);

}  // namespace host
