// What the environment asks of the program: TEPLOTA_CSV.

#include "host/program_environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

host::Result<host::ProgramEnvironment> Parse(const std::map<std::string, std::string>& variables) {
  return host::ParseProgramEnvironment([&](const std::string& name) -> std::optional<std::string> {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    return std::nullopt;
  });
}

TEST(ProgramEnvironment, CsvLogNamedUnsetOrEmpty) {
  const struct {
    std::map<std::string, std::string> variables;
    std::string csv_log;
  } cases[] = {
      {{}, ""},
      {{{"TEPLOTA_CSV", ""}}, ""},
      {{{"TEPLOTA_CSV", "teplota.csv"}}, "teplota.csv"},
      {{{"TEPLOTA_CSV", "/var/log/teplota/room 1.csv"}}, "/var/log/teplota/room 1.csv"},
      {{{"TEPLOTA_CSV", std::string(79, 'a')}}, std::string(79, 'a')},
      {{{"TEPLOTA_COM1", "x.csv"}}, ""},
  };
  for (const auto& c : cases) {
    const auto result = Parse(c.variables);
    ASSERT_TRUE(result) << c.csv_log;
    EXPECT_EQ(result.value().csv_log, c.csv_log);
  }
}

TEST(ProgramEnvironment, NameLongerThanTheProgramsFilesTakeIsRefusedNotCut) {
  const std::string name = "/" + std::string(78, 'd') + "/x.csv";
  const auto result = Parse({{"TEPLOTA_CSV", name}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, host::ErrorKind::kUnsupported);
  const std::string& message = result.error().message;
  EXPECT_NE(message.find("TEPLOTA_CSV=" + name), std::string::npos) << message;
  EXPECT_NE(message.find("longer than 79 characters"), std::string::npos) << message;
}

}  // namespace
