/*
 * Checks which serial port settings are turned down before a line is opened: each case puts one
 * choice on the second port, runs it through CheckSerialConfig and looks at the status, which is
 * false on refusal and then carries the error.
 */
#include "host/lines/port_setting_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace {

// Index 1 is the second port, hence TEPLOTA_COM2 in the expected message; the other entries stay
// value-initialized.
host::SerialConfig PortTwo(host::SerialPortChoice choice) {
  host::SerialConfig config{};
  config[1] = std::move(choice);
  return config;
}

TEST(PortSettingCheck, ThePtyMultiplexerIsNoSerialDeviceUnderAnyName) {
  const testsupport::TempDir folder("ptmx-link");
  // The link's name gives no hint of its target, so comparing path strings would not pass here.
  const std::filesystem::path link = folder.path() / "thermometer";
  std::filesystem::create_symlink("/dev/ptmx", link);
  for (const std::string& path : {std::string("/dev/ptmx"), std::string("/dev/pts/ptmx"), link.string()}) {
    const host::Status status = host::CheckSerialConfig(PortTwo({host::SerialLineKind::kDevice, path}));
    // Ends the test if the path was accepted, since error() is read next.
    ASSERT_FALSE(status) << path;
    EXPECT_EQ(status.error().kind, host::ErrorKind::kUnsupported);
    // The message quotes the path as configured, so for the link it names the link and not
    // /dev/ptmx.
    EXPECT_EQ(status.error().message, "TEPLOTA_COM2=" + path + ": the pty multiplexer, no serial device");
  }
}

TEST(PortSettingCheck, DevicesAndOtherChoicesPass) {
  testsupport::PtyPair pair;
  // A missing device passes, as does /dev/null, which is no terminal; /dev/ptmx passes as a
  // network choice because the refusal depends on the kind too.
  for (const host::SerialPortChoice& choice :
       {host::SerialPortChoice{host::SerialLineKind::kDevice, pair.slave_path()},
        host::SerialPortChoice{host::SerialLineKind::kDevice, "/dev/null"},
        host::SerialPortChoice{host::SerialLineKind::kDevice, "/dev/teplota-nonexistent"},
        host::SerialPortChoice{host::SerialLineKind::kNetwork, "/dev/ptmx"},
        host::SerialPortChoice{host::SerialLineKind::kSimulator, ""}}) {
    EXPECT_TRUE(host::CheckSerialConfig(PortTwo(choice))) << choice.path;
  }
}

}  // namespace
