// The port lister against a sysfs and /dev tree built in a temporary folder,
// laid out as the kernel and udev lay them out, with real ptys as the device
// nodes, so that USB details, UART detection and the in-use mark are seen
// without hardware; and once against the machine itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/lines/tty/tty_device.h"
#include "host/lines/tty/tty_listing.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ModeOf;
using testsupport::PtyPair;

// A folder of files and links, built as the test says.
class TempTree {
 public:
  const fs::path& root() const { return dir_.path(); }

  void File(const fs::path& path, const std::string& text) const {
    fs::create_directories((root() / path).parent_path());
    std::ofstream(root() / path) << text << "\n";
  }
  // Attribute files of a sysfs folder: name, content.
  void Files(const fs::path& dir, const std::vector<std::pair<const char*, const char*>>& files) const {
    for (const auto& [name, text] : files) File(dir / name, text);
  }
  void Link(const fs::path& path, const fs::path& target) const {
    fs::create_directories((root() / path).parent_path());
    fs::create_directory_symlink(target, root() / path);
  }
  void Dir(const fs::path& path) const { fs::create_directories(root() / path); }

 private:
  testsupport::TempDir dir_{"teplota-ports"};
};

constexpr const char* kUsbPort = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
constexpr const char* kAcmPort = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// What a machine with an FTDI adapter, an Arduino-like CDC ACM device, a
// built-in port with a UART (as newer kernels show it, with the serial
// core's port device in between), one ttyS without a UART, two more UARTs
// whose numbers sort naturally, a virtual console and a node-less tty shows.
class FakeMachine {
 public:
  FakeMachine() {
    // The FTDI adapter: the USB device, its interface, the usb-serial port, the tty.
    tree_.Files(kUsbPort, {{"idVendor", "0403"},
                           {"idProduct", "6001"},
                           {"manufacturer", "FTDI"},
                           {"product", "FT232R USB UART"},
                           {"serial", "A1B2C3"}});
    tree_.Link(std::string(kUsbPort) + "/1-1:1.0/driver", "../../../../../../bus/usb/drivers/ftdi_sio");
    tree_.Link(std::string(kUsbPort) + "/1-1:1.0/ttyUSB0/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
    tree_.Link(std::string(kUsbPort) + "/1-1:1.0/ttyUSB0/tty/ttyUSB0/device", "../../../ttyUSB0");
    ClassLink("ttyUSB0", std::string(kUsbPort) + "/1-1:1.0/ttyUSB0/tty/ttyUSB0");

    // The CDC ACM device: no product string, and a manufacturer string with
    // a terminal escape in it, as a hostile device could send.
    tree_.Files(kAcmPort, {{"idVendor", "2341"},
                           {"idProduct", "0043"},
                           {"manufacturer", "Arduino\x1b[2J"},
                           {"serial", "75833353035351F0"}});
    tree_.Link(std::string(kAcmPort) + "/1-2:1.0/driver", "../../../../../../bus/usb/drivers/cdc_acm");
    tree_.Link(std::string(kAcmPort) + "/1-2:1.0/tty/ttyACM0/device", "../../../1-2:1.0");
    ClassLink("ttyACM0", std::string(kAcmPort) + "/1-2:1.0/tty/ttyACM0");

    // ttyS0: PNP port 00:01, the serial core's port 00:01:0.0 in between.
    tree_.Link("sys/devices/pnp0/00:01/driver", "../../../bus/pnp/drivers/serial");
    tree_.Link("sys/devices/pnp0/00:01/00:01:0/00:01:0.0/driver", "../../../../../bus/serial-base/drivers/port");
    Uart("ttyS0", "sys/devices/pnp0/00:01/00:01:0/00:01:0.0", "4", "0x3F8", "4");
    // ttyS1..: the platform device's ports; 1 has no UART.
    tree_.Link("sys/devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250");
    for (const char* n : {"1", "2", "10"}) {
      const std::string port = std::string("sys/devices/platform/serial8250/serial8250:0/serial8250:0.") + n;
      tree_.Link(port + "/driver", "../../../../../bus/serial-base/drivers/port");
    }
    Uart("ttyS1", "sys/devices/platform/serial8250/serial8250:0/serial8250:0.1", "0", "0x2F8", "3");
    Uart("ttyS2", "sys/devices/platform/serial8250/serial8250:0/serial8250:0.2", "4", "0x3E8", "4");
    Uart("ttyS10", "sys/devices/platform/serial8250/serial8250:0/serial8250:0.10", "8", "0x0", "0");

    // A virtual console has no device behind it; ttyUSB1 has no node in /dev.
    tree_.Dir("sys/devices/virtual/tty/tty0");
    ClassLink("tty0", "sys/devices/virtual/tty/tty0");
    tree_.Link(std::string(kUsbPort) + "/1-1:1.1/ttyUSB1/tty/ttyUSB1/device", "../../../ttyUSB1");
    ClassLink("ttyUSB1", std::string(kUsbPort) + "/1-1:1.1/ttyUSB1/tty/ttyUSB1");

    // The nodes: ptys stand in for the devices.
    for (const char* name : {"ttyUSB0", "ttyACM0", "ttyS0", "ttyS1", "ttyS2", "ttyS10", "tty0"}) {
      auto pty = std::make_unique<PtyPair>();
      fs::create_directories(tree_.root() / "dev");
      fs::create_symlink(pty->slave_path(), tree_.root() / "dev" / name);
      nodes_.emplace(name, std::move(pty));
    }
    tree_.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "../../ttyUSB0");
    tree_.Link("dev/serial/by-id/usb-Arduino_75833353035351F0-if00", "../../ttyACM0");
    tree_.Link("dev/serial/by-id/usb-Gone_Adapter-if00-port0", "../../ttyUSB7");  // dangling
    tree_.Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "../../ttyUSB0");
    tree_.Link("dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0", "../../ttyACM0");
  }

  const fs::path& root() const { return tree_.root(); }
  PtyPair& node(const std::string& name) { return *nodes_.at(name); }

 private:
  void ClassLink(const std::string& name, const std::string& tty_dir) {
    tree_.Link("sys/class/tty/" + name, "../../" + tty_dir.substr(4));
  }
  void Uart(const std::string& name, const std::string& port_dir, const char* type, const char* io, const char* irq) {
    const std::string tty = port_dir + "/tty/" + name;
    tree_.Files(tty, {{"type", type}, {"port", io}, {"irq", irq}});
    tree_.Link(tty + "/device", "../../../" + fs::path(port_dir).filename().string());
    ClassLink(name, tty);
  }

  TempTree tree_;
  std::map<std::string, std::unique_ptr<PtyPair>> nodes_;
};

// Another program: a process of its own (sleep), holding the device open
// when given one, as a terminal program holds its port.
class Holder {
 public:
  explicit Holder(const std::string& device = "") {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!device.empty() && ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) < 0) ::_exit(1);
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Comm() == "sleep"; })) << "the holder never ran";
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }

 private:
  std::string Comm() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
  }
  pid_t pid_ = -1;
};

// The processes the listing may look at: these alone, whoever runs the test.
class ProcessFolder {
 public:
  explicit ProcessFolder(std::initializer_list<const Holder*> holders) {
    for (const Holder* holder : holders) {
      const std::string pid = std::to_string(holder->pid());
      fs::create_directory_symlink("/proc/" + pid, dir_.path() / pid);
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_{"teplota-proc"};
};

TEST(SerialPortList, ListsStableNamesAndHardwareTtysWithDriverAndUsbDetails) {
  FakeMachine machine;
  const Holder holding(machine.node("ttyACM0").slave_path());
  const Holder locking;
  // A lock file of a live process, one of a process that is gone.
  const fs::path locks = machine.root() / "run/lock";
  fs::create_directories(locks);
  std::ofstream(locks / "LCK..ttyS2") << "      " << locking.pid() << "\n";
  std::ofstream(locks / "LCK..ttyS10") << "  999999999\n";
  const ProcessFolder proc({&holding, &locking});

  EXPECT_EQ(host::FormatSerialPortList(host::ListSerialPorts(machine.root(), {proc.path(), {locks}})),
            "/dev/serial/by-id/usb-Arduino_75833353035351F0-if00 -> /dev/ttyACM0\n"
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 -> /dev/ttyUSB0\n"
            "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0 -> /dev/ttyUSB0\n"
            "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0 -> /dev/ttyACM0\n"
            "/dev/ttyACM0  cdc_acm, USB 2341:0043 Arduino?[2J, serial 75833353035351F0"
            "  (in use by process " + std::to_string(holding.pid()) + " (sleep))\n"
            "/dev/ttyS0  serial, 16550A, I/O 0x3F8, IRQ 4\n"
            "/dev/ttyS2  serial8250, 16550A, I/O 0x3E8, IRQ 4  (in use by " + (locks / "LCK..ttyS2").string() +
            " of process " + std::to_string(locking.pid()) + ")\n"
            "/dev/ttyS10  serial8250, 16750\n"
            "/dev/ttyUSB0  ftdi_sio, USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3\n");
}

// The listing opens no device: an open raises and drops DTR and RTS, which
// resets many boards. Nothing of a device changes, and no open of its node
// is seen.
TEST(SerialPortList, OpensNoDeviceAndChangesNothing) {
  FakeMachine machine;
  const std::vector<std::string> names{"ttyUSB0", "ttyACM0", "ttyS0", "ttyS2", "ttyS10"};
  std::map<std::string, termios> found;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& name : names) {
    // Settings the lister must leave alone, unlike a fresh pty's.
    termios t = ModeOf(machine.node(name).slave());
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    cfsetspeed(&t, B2400);
    ASSERT_EQ(tcsetattr(machine.node(name).slave(), TCSANOW, &t), 0);
    found[name] = ModeOf(machine.node(name).slave());
    ASSERT_GE(::inotify_add_watch(watch, machine.node(name).slave_path().c_str(), IN_OPEN), 0);
  }
  const Holder holding(machine.node("ttyACM0").slave_path());
  // The holder's own open, before the listing, is the one open there is.
  std::array<char, 4096> events{};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ::read(watch, events.data(), events.size()) > 0; }));
  const ProcessFolder proc({&holding});

  const host::SerialPortList list = host::ListSerialPorts(machine.root(), {proc.path(), {}});
  ASSERT_EQ(list.devices.size(), names.size());

  EXPECT_LT(::read(watch, events.data(), events.size()), 0) << "the listing opened a device";
  ::close(watch);
  for (const std::string& name : names) {
    const termios now = ModeOf(machine.node(name).slave());
    EXPECT_EQ(std::memcmp(&now, &found[name], sizeof now), 0) << name;
  }
  for (const host::ListedDevice& device : list.devices) {
    EXPECT_EQ(device.use, device.path == "/dev/ttyACM0" ? host::DeviceUse::kInUse : host::DeviceUse::kFree)
        << device.path;
    EXPECT_EQ(device.no_access, "") << device.path;
  }
}

// Where a process that may hold the device cannot be seen (another user's)
// and nothing else tells, the use is unknown, and so it is said. As root the
// listing runs as the ordinary user nobody, who cannot see root's processes.
TEST(SerialPortList, UseIsUnknownWhereAProcessCannotBeSeen) {
  FakeMachine machine;
  fs::permissions(machine.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string text = host::FormatSerialPortList(host::ListSerialPorts(machine.root()));
    const ssize_t n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(text.find("/dev/ttyUSB0  ftdi_sio, USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3"
                      "  (in use: unknown, other users' processes cannot be seen)"),
            std::string::npos)
      << text;
}

TEST(SerialPortList, SaysSoWhenThereIsNothing) {
  TempTree empty;
  EXPECT_EQ(host::FormatSerialPortList(host::ListSerialPorts(empty.root())), "no serial devices found\n");
  // A tree with only virtual ttys and a dangling stable name is as empty.
  empty.Dir("sys/devices/virtual/tty/tty0");
  empty.Link("sys/class/tty/tty0", "../../devices/virtual/tty/tty0");
  empty.Link("dev/serial/by-id/usb-Gone-if00", "../../ttyUSB3");
  EXPECT_EQ(host::FormatSerialPortList(host::ListSerialPorts(empty.root())), "no serial devices found\n");
}

TEST(SerialPortList, OnThisMachineListsOnlyDeviceNodesAndNoPtys) {
  const PtyPair pty;  // a pty in use right now, which must not be listed
  const host::SerialPortList list = host::ListSerialPorts("/");
  for (const host::ListedDevice& device : list.devices) {
    struct stat st {};
    ASSERT_EQ(stat(device.path.c_str(), &st), 0) << device.path;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << device.path;
    EXPECT_NE(device.path, pty.slave_path());
    EXPECT_EQ(device.path.rfind("/dev/pts/", 0), std::string::npos) << device.path;
    EXPECT_NE(device.path, "/dev/ptmx");
    EXPECT_NE(device.path, "/dev/console");
    EXPECT_NE(device.path, "/dev/tty0");
  }
  for (const host::StableName& name : list.stable_names) {
    EXPECT_EQ(name.path.rfind("/dev/serial/by-", 0), 0u) << name.path;
    EXPECT_TRUE(fs::exists(name.path)) << name.path;
  }
  // Every ttyS listed is one the kernel found a UART for.
  for (const host::ListedDevice& device : list.devices) {
    if (device.path.rfind("/dev/ttyS", 0) != 0) continue;
    std::ifstream type("/sys/class/tty/" + device.path.substr(5) + "/type");
    int number = 0;
    EXPECT_TRUE(type >> number) << device.path;
    EXPECT_NE(number, 0) << device.path;
  }
}

}  // namespace
