/*
 * Checks how four serial ports get their line from the variables TEPLOTA_COM1 to TEPLOTA_COM4. The
 * table cases hand the parser a lookup over a map, so they neither read nor change the process
 * environment. One last test sets real variables and goes through the function that reads them.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/lines/serial_config.h"

namespace {

using host::SerialConfig;
using host::SerialLineKind;
using host::SerialPortChoice;

const SerialPortChoice kNone{SerialLineKind::kNone, {}};
const SerialPortChoice kSim{SerialLineKind::kSimulator, {}};
SerialPortChoice Device(std::string path) { return {SerialLineKind::kDevice, std::move(path)}; }
SerialPortChoice Network(std::string address) { return {SerialLineKind::kNetwork, std::move(address)}; }

struct ConfigCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::map<std::string, std::string> environment;
  SerialConfig expected;
};

class SerialConfigTable : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(SerialConfigTable, ChoosesEachPortFromItsVariable) {
  const ConfigCase& c = GetParam();
  // The lookup keeps an unset variable (nullopt) apart from one set to an empty string. The table
  // expects the default for both: /dev/ttyS0 on port 1, no line on the others.
  const SerialConfig config = host::ParseSerialConfig([&](const std::string& name) -> std::optional<std::string> {
    if (auto it = c.environment.find(name); it != c.environment.end()) return it->second;
    return std::nullopt;
  });
  for (std::size_t i = 0; i < config.size(); ++i) {
    EXPECT_EQ(config[i].kind, c.expected[i].kind) << "port " << i + 1;
    EXPECT_EQ(config[i].path, c.expected[i].path) << "port " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SerialEnvironments, SerialConfigTable,
    ::testing::Values(
        ConfigCase{"Unset", {}, {Device("/dev/ttyS0"), kNone, kNone, kNone}},
        ConfigCase{"EmptyKeepsDefault", {{"TEPLOTA_COM1", ""}, {"TEPLOTA_COM2", ""}},
                   {Device("/dev/ttyS0"), kNone, kNone, kNone}},
        ConfigCase{"SimOnPort1", {{"TEPLOTA_COM1", "sim"}}, {kSim, kNone, kNone, kNone}},
        ConfigCase{"NoneOnPort1", {{"TEPLOTA_COM1", "none"}}, {kNone, kNone, kNone, kNone}},
        ConfigCase{"UsbAdapter", {{"TEPLOTA_COM1", "/dev/ttyUSB0"}}, {Device("/dev/ttyUSB0"), kNone, kNone, kNone}},
        ConfigCase{"PtyAndSymlinkOnOtherPorts",
                   {{"TEPLOTA_COM2", "/dev/pts/7"}, {"TEPLOTA_COM3", "sim"}, {"TEPLOTA_COM4", "/tmp/line"}},
                   {Device("/dev/ttyS0"), Device("/dev/pts/7"), kSim, Device("/tmp/line")}},
        ConfigCase{"WordsAreExact",
                   {{"TEPLOTA_COM1", "SIM"}, {"TEPLOTA_COM2", "./sim"}, {"TEPLOTA_COM3", "none "}},
                   {Device("SIM"), Device("./sim"), Device("none "), kNone}},
        ConfigCase{"DeviceServers",
                   {{"TEPLOTA_COM1", "rfc2217://127.0.0.1:4000"}, {"TEPLOTA_COM2", "socket://[::1]:4001"},
                    {"TEPLOTA_COM3", "tcp://host:1"}, {"TEPLOTA_COM4", "./socket://x:1"}},
                   {Network("rfc2217://127.0.0.1:4000"), Network("socket://[::1]:4001"), Network("tcp://host:1"),
                    Device("./socket://x:1")}},
        ConfigCase{"OtherVariablesIgnored", {{"TEPLOTA_COM5", "sim"}, {"TEPLOTA_COM0", "sim"}},
                   {Device("/dev/ttyS0"), kNone, kNone, kNone}}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// The environment belongs to the whole process, so both variables are removed before the checks
// and later tests don't see them.
TEST(SerialConfig, ReadsTheProcessEnvironment) {
  ::setenv("TEPLOTA_COM1", "none", 1);
  ::setenv("TEPLOTA_COM3", "/dev/ttyUSB3", 1);
  const SerialConfig config = host::SerialConfigFromEnvironment();
  ::unsetenv("TEPLOTA_COM1");
  ::unsetenv("TEPLOTA_COM3");
  EXPECT_EQ(config[0], kNone);
  EXPECT_EQ(config[2], Device("/dev/ttyUSB3"));
}

}  // namespace
