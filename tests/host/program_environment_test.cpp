// What the environment asks of the program: TEPLOTA_CSV.

#include "host/program_environment.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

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

TEST(ProgramEnvironment, NameWithAControlCharacterIsRefused) {
  for (const std::string name : {"log\n.csv", "log.csv\n", "\x1B[2Jlog.csv", "a\tb.csv", "log\x7F.csv"}) {
    const auto result = Parse({{"TEPLOTA_CSV", name}});
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, host::ErrorKind::kUnsupported);
    EXPECT_NE(result.error().message.find(": the name holds a control character"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(result.error().message.find('\n'), std::string::npos) << "the name is shown as it was";
  }
  EXPECT_TRUE(Parse({{"TEPLOTA_CSV", "m\xC4\x9B\xC5\x99" "en\xC3\xAD.csv"}})) << "UTF-8 is no control character";
}

// A CSV log named like one of the logs, however it is spelt or linked, is
// refused before anything is opened, with the log's name; the folder is
// as it was. The current folder is the test's own.
class CsvNamingALog : public testing::Test {
 protected:
  CsvNamingALog() : old_(std::filesystem::current_path()) { std::filesystem::current_path(folder_.path()); }
  ~CsvNamingALog() override { std::filesystem::current_path(old_); }

  testsupport::TempDir folder_{"teplota-csv-names"};
  std::filesystem::path old_;
};

TEST_F(CsvNamingALog, IsRefusedByWhatTheNameLeadsTo) {
  namespace fs = std::filesystem;
  const fs::path here = fs::current_path();
  fs::create_directory("sub");
  const struct {
    const char* name;
    std::string csv;
    const char* log;  // nullptr: not a log
    bool logs_there;  // the logs exist before
  } cases[] = {
      {"Plain", "teplota.txt", "teplota.txt", true},
      {"Dotted", "./teplota.txt", "teplota.txt", true},
      {"Absolute", (here / "teplota.txt").string(), "teplota.txt", true},
      {"ThroughAFolder", "sub/../teplota.txt", "teplota.txt", true},
      {"SymbolicLink", "link.csv", "teplota.txt", true},
      {"HardLink", "hard.csv", "teplota.txt", true},
      {"Average", "prumtep.txt", "prumtep.txt", true},
      {"AverageAbsolute", (here / "prumtep.txt").string(), "prumtep.txt", true},
      {"MissingPlain", "teplota.txt", "teplota.txt", false},
      {"MissingDotted", "./sub/../teplota.txt", "teplota.txt", false},
      {"MissingAbsolute", (here / "prumtep.txt").string(), "prumtep.txt", false},
      {"OtherFile", "teplota.csv", nullptr, true},
      {"SameNameElsewhere", "sub/teplota.txt", nullptr, true},
      {"MissingSameNameElsewhere", "sub/teplota.txt", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"teplota.txt", "prumtep.txt", "link.csv", "hard.csv", "sub/teplota.txt"}) {
      fs::remove(name);
    }
    if (c.logs_there) {
      std::ofstream("teplota.txt") << "old text\r\n";
      std::ofstream("prumtep.txt") << "old text\r\n";
      std::ofstream("sub/teplota.txt") << "another folder's\r\n";
      fs::create_symlink("teplota.txt", "link.csv");
      fs::create_hard_link("teplota.txt", "hard.csv");
    }
    const auto result = Parse({{"TEPLOTA_CSV", c.csv}});
    if (c.log == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result.value().csv_log, c.csv);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, host::ErrorKind::kUnsupported);
      EXPECT_EQ(result.error().message, std::string("TEPLOTA_CSV names the log ") + c.log);
    }
    EXPECT_EQ(fs::exists("teplota.txt"), c.logs_there);
    EXPECT_EQ(fs::exists("prumtep.txt"), c.logs_there);
  }
}

}  // namespace

namespace {

// Rows of the CSV log written into the MQTT queue would spoil it: refused
// by what the name leads to, whether or not the queue is there yet.
TEST_F(CsvNamingALog, TheMqttQueueIsRefusedToo) {
  namespace fs = std::filesystem;
  for (const bool queue_there : {false, true}) {
    SCOPED_TRACE(queue_there ? "the queue there" : "no queue");
    if (queue_there) {
      std::ofstream("teplota-mqtt.queue") << "TPLMQTT2";
      fs::create_symlink("teplota-mqtt.queue", "queue.csv");
    }
    for (const std::string& csv : std::vector<std::string>{"teplota-mqtt.queue", "./teplota-mqtt.queue",
                                  (fs::current_path() / "teplota-mqtt.queue").string()}) {
      const auto result = Parse({{"TEPLOTA_CSV", csv}});
      ASSERT_FALSE(result) << csv;
      EXPECT_EQ(result.error().message, "TEPLOTA_CSV names the MQTT queue teplota-mqtt.queue");
    }
    EXPECT_EQ(fs::exists("teplota-mqtt.queue"), queue_there);
  }
  EXPECT_FALSE(Parse({{"TEPLOTA_CSV", "queue.csv"}}));
  EXPECT_TRUE(Parse({{"TEPLOTA_CSV", "teplota-mqtt.queue.csv"}}));
}

}  // namespace
