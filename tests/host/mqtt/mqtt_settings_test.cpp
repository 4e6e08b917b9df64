// TEPLOTA_MQTT and its companions: the address as users write it, what is
// refused and why, the queue's size and the password file.

#include "host/mqtt/mqtt_settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "host/base/host_name.h"
#include "tests/support/temp_dir.h"

namespace {

using host::MqttAddress;

host::Result<std::optional<host::MqttSettings>> Parse(const std::map<std::string, std::string>& variables) {
  return host::ParseMqttSettings([&](const std::string& name) -> std::optional<std::string> {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    return std::nullopt;
  });
}

TEST(MqttAddressTest, TakesSchemeUserHostPortAndTopic) {
  const struct {
    const char* text;
    MqttAddress expected;
    const char* described;  // with the port the scheme gives
  } cases[] = {
      {"mqtt://broker/lab/t1", {false, "", "broker", 1883, "lab/t1"}, "mqtt://broker:1883/lab/t1"},
      {"mqtts://broker.example.org/t", {true, "", "broker.example.org", 8883, "t"},
       "mqtts://broker.example.org:8883/t"},
      {"mqtt://logger@127.0.0.1:1884/cold-store/room_2", {false, "logger", "127.0.0.1", 1884, "cold-store/room_2"},
       "mqtt://logger@127.0.0.1:1884/cold-store/room_2"},
      {"mqtts://lab.user@[::1]:8884/a/b/c", {true, "lab.user", "::1", 8884, "a/b/c"},
       "mqtts://lab.user@[::1]:8884/a/b/c"},
      {"mqtt://[fe80::1]/x", {false, "", "fe80::1", 1883, "x"}, "mqtt://[fe80::1]:1883/x"},
      {"mqtt://h:65535/t.1~", {false, "", "h", 65535, "t.1~"}, "mqtt://h:65535/t.1~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = host::ParseMqttAddress(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed.value(), c.expected);
    EXPECT_EQ(host::DescribeMqttAddress(parsed.value()), c.described);
  }
}

TEST(MqttAddressTest, MalformedIsRefusedWithTheReason) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"tcp://broker/t", "the scheme must be mqtt:// or mqtts://"},
      {"MQTT://broker/t", "the scheme must be mqtt:// or mqtts://"},
      {" mqtt://broker/t", "the scheme must be mqtt:// or mqtts://"},
      {"mqtt://broker", "the topic is missing: mqtt://HOST/TOPIC"},
      {"mqtt://broker/", "the topic after the host is missing"},
      {"mqtt:///t", "the host is missing"},
      {"mqtt://user:secret@broker/t",
       "a password does not go into the address: name a file holding it in TEPLOTA_MQTT_PASSWORD_FILE"},
      {"mqtt://@broker/t", "the user name before @ is empty"},
      {"mqtt://a@b@broker/t", "the user name may not hold @ or %"},
      {"mqtt://broker:0/t", "the port must be a number from 1 to 65535"},
      {"mqtt://broker:65536/t", "the port must be a number from 1 to 65535"},
      {"mqtt://broker:/t", "the port must be a number from 1 to 65535"},
      {"mqtt://broker:x1/t", "the port must be a number from 1 to 65535"},
      {"mqtt://::1/t", "an IPv6 address must be written in brackets"},
      {"mqtt://[::1/t", "the IPv6 address has no closing bracket"},
      {"mqtt://[1.2.3.4]/t", "the part in brackets is not an IPv6 address"},
      {"mqtt://[::1]x/t", "only a port may follow the bracket"},
      {"mqtt://bro_ker/t", "the host is neither a name nor an IPv4 address"},
      {"mqtt://1.2.3/t", "the host is neither a name nor an IPv4 address"},
      {"mqtt://broker/lab t", "it holds a space or a character that is not plain ASCII"},
      {"mqtt://broker/lab/\xC4\x8D", "it holds a space or a character that is not plain ASCII"},
      {"mqtt://broker/lab/+", "the topic may not hold the wildcards + and #"},
      {"mqtt://broker/lab/#", "the topic may not hold the wildcards + and #"},
      {"mqtt://broker/lab?x=1", "the topic may not hold ? or %"},
      {"mqtt://broker/$SYS/t", "a topic starting with $ is the broker's own"},
      {"mqtt://broker//t", "the topic may not start or end with / or have an empty level"},
      {"mqtt://broker/t/", "the topic may not start or end with / or have an empty level"},
      {"mqtt://broker/a//b", "the topic may not start or end with / or have an empty level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = host::ParseMqttAddress(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, host::ErrorKind::kUnsupported);
    EXPECT_EQ(parsed.error().message, "malformed address " + host::QuotedForMessage(c.text) + ": " + c.why);
  }
  EXPECT_FALSE(host::ParseMqttAddress("mqtt://broker/" + std::string(host::kMaxTopic + 1, 't')));
  EXPECT_TRUE(host::ParseMqttAddress("mqtt://broker/" + std::string(host::kMaxTopic, 't')));
}

TEST(MqttQueueLimitTest, BytesOrKibMibGibFrom16K) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"16K", 16 << 10},          {"16384", 16384},         {"64M", 64ull << 20},      {"2G", 2ull << 30},
      {"1024G", 1ull << 40},      {"16383", std::nullopt},  {"15K", std::nullopt},     {"1025G", std::nullopt},
      {"", std::nullopt},         {"K", std::nullopt},      {"64MB", std::nullopt},    {"-64M", std::nullopt},
      {"64 M", std::nullopt},     {"99999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = host::ParseQueueLimit(c.text);
    ASSERT_EQ(parsed.ok(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(parsed.value(), *c.bytes);
    }
  }
}

TEST(MqttDiscoveryPrefixTest, ATopicPrefixOrNone) {
  const struct {
    const char* text;
    std::optional<std::string> prefix;
  } cases[] = {
      {"homeassistant", "homeassistant"},
      {"ha/fleet-2", "ha/fleet-2"},
      {"none", ""},
      {"ha/", std::nullopt},
      {"/ha", std::nullopt},
      {"ha//x", std::nullopt},
      {"ha/#", std::nullopt},
      {"ha+", std::nullopt},
      {"$SYS", std::nullopt},
      {"h a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = host::ParseDiscoveryPrefix(c.text);
    ASSERT_EQ(parsed.ok(), c.prefix.has_value()) << (parsed ? parsed.value() : parsed.error().message);
    if (c.prefix) {
      EXPECT_EQ(parsed.value(), *c.prefix);
    }
  }
  const auto unset = Parse({{"TEPLOTA_MQTT", "mqtt://broker/lab/t1"}});
  ASSERT_TRUE(unset && unset.value());
  EXPECT_EQ(unset.value()->discovery_prefix, "homeassistant");
  const auto none = Parse({{"TEPLOTA_MQTT", "mqtt://broker/lab/t1"}, {"TEPLOTA_MQTT_DISCOVERY", "none"}});
  ASSERT_TRUE(none && none.value());
  EXPECT_EQ(none.value()->discovery_prefix, "");
  const auto bad = Parse({{"TEPLOTA_MQTT", "mqtt://broker/lab/t1"}, {"TEPLOTA_MQTT_DISCOVERY", "ha/#"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "TEPLOTA_MQTT_DISCOVERY: \"ha/#\": the prefix may not hold the wildcards + and # (none: no discovery)");
}

class MqttPasswordFileTest : public testing::Test {
 protected:
  std::string File(const std::string& text, mode_t mode) {
    const std::string path = (folder_.path() / ("password-" + std::to_string(++files_))).string();
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  testsupport::TempDir folder_{"teplota-mqtt-password"};
  int files_ = 0;
};

TEST_F(MqttPasswordFileTest, FirstLineOfAFileOnlyItsOwnerMayRead) {
  const struct {
    std::string text;
    std::string password;
  } cases[] = {
      {"secret\n", "secret"},
      {"secret", "secret"},
      {"s3 cr#t\r\nsecond line\n", "s3 cr#t"},
      {std::string(4096, 'p') + "\n", std::string(4096, 'p')},
  };
  for (const auto& c : cases) {
    const auto read = host::ReadPasswordFile(File(c.text, 0600));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read.value(), c.password);
  }
  EXPECT_TRUE(host::ReadPasswordFile(File("secret\n", 0400)));
}

TEST_F(MqttPasswordFileTest, RefusedWhenOthersMayReadItOrItHoldsNoPassword) {
  const struct {
    std::string text;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"secret\n", 0640, "others may read it (mode 0640): a password file must be readable by its owner only"},
      {"secret\n", 0604, "others may read it (mode 0604)"},
      {"secret\n", 0620, "others may read it (mode 0620)"},
      {"\nsecret\n", 0600, "its first line, the password, is empty"},
      {"", 0600, "its first line, the password, is empty"},
      {std::string(4097, 'p'), 0600, "its first line is longer than 4096 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = File(c.text, c.mode);
    const auto read = host::ReadPasswordFile(path);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(path + ": " + c.why), std::string::npos) << read.error().message;
    EXPECT_EQ(read.error().message.find("secret"), std::string::npos) << "the password is never shown";
  }
  const auto folder = host::ReadPasswordFile(folder_.path().string());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find("not a regular file"), std::string::npos);
  EXPECT_FALSE(host::ReadPasswordFile((folder_.path() / "missing").string()));
}

// An ACL decides where a file has one: the mode's group bits are then its
// mask, and an entry may name the user the program runs as, as a service
// manager does for the credentials it hands a service.
TEST_F(MqttPasswordFileTest, AnAclMayOpenItToThisUserAloneAndNoOneElse) {
  const std::string me = std::to_string(::geteuid());
  const struct {
    std::string acl;
    bool taken;
  } cases[] = {
      {"u:" + me + ":r", true},
      {"u:" + me + ":rw,m::rw", true},
      {"u:" + std::to_string(::geteuid() + 1) + ":r", false},
      {"g:" + std::to_string(::getegid()) + ":r", false},
      {"g::r", false},
      {"o::r", false},
      {"u:" + std::to_string(::geteuid() + 1) + ":r,m::---", true},  // the mask takes it back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acl);
    const std::string path = File("secret\n", 0600);
    ASSERT_EQ(std::system(("setfacl -m '" + c.acl + "' '" + path + "'").c_str()), 0);
    const auto read = host::ReadPasswordFile(path);
    EXPECT_EQ(read.ok(), c.taken) << (read ? read.value() : read.error().message);
    if (!read) {
      EXPECT_NE(read.error().message.find(": others may read it ("), std::string::npos) << read.error().message;
    }
  }
}

TEST_F(MqttPasswordFileTest, AServiceUserReadsACredentialThatRootOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ::chmod(folder_.path().c_str(), 0755);
  const std::string path = File("secret\n", 0400);
  ASSERT_EQ(std::system(("setfacl -m u:" + std::to_string(nobody->pw_uid) + ":r '" + path + "'").c_str()), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    const auto read = host::ReadPasswordFile(path);
    ::_exit(read && read.value() == "secret" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(MqttPasswordFileTest, SettingsTogetherAndWhatDoesNotGoTogether) {
  const std::string password = File("secret\n", 0600);
  const std::string ca = File("a CA\n", 0644);
  // A named pipe nobody writes: waiting to open it would never end.
  const std::string fifo = ca + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto all = Parse({{"TEPLOTA_MQTT", "mqtts://logger@broker/lab"},
                          {"TEPLOTA_MQTT_CA", ca},
                          {"TEPLOTA_MQTT_PASSWORD_FILE", password},
                          {"TEPLOTA_MQTT_QUEUE_LIMIT", "1M"}});
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_TRUE(all.value().has_value());
  EXPECT_EQ(all.value()->address.user, "logger");
  EXPECT_EQ(all.value()->ca_file, ca);
  EXPECT_EQ(all.value()->password, "secret");
  EXPECT_EQ(all.value()->queue_limit, 1u << 20);

  const auto none = Parse({{"TEPLOTA_MQTT", ""}, {"TEPLOTA_MQTT_QUEUE_LIMIT", "nonsense"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value().has_value());
  const auto defaults = Parse({{"TEPLOTA_MQTT", "mqtt://broker/lab"}});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults.value()->queue_limit, host::kDefaultQueueLimit);
  EXPECT_EQ(defaults.value()->password, "");

  const struct {
    std::map<std::string, std::string> variables;
    std::string message;
  } refused[] = {
      {{{"TEPLOTA_MQTT", "mqtt://broker"}}, "TEPLOTA_MQTT: malformed address"},
      {{{"TEPLOTA_MQTT", "mqtt://broker/lab"}, {"TEPLOTA_MQTT_CA", ca}}, "TEPLOTA_MQTT_CA: a CA is for mqtts:// only"},
      {{{"TEPLOTA_MQTT", "mqtts://broker/lab"}, {"TEPLOTA_MQTT_CA", ca + ".missing"}},
       "TEPLOTA_MQTT_CA: cannot read " + ca + ".missing"},
      {{{"TEPLOTA_MQTT", "mqtts://broker/lab"}, {"TEPLOTA_MQTT_CA", fifo}},
       "TEPLOTA_MQTT_CA: " + fifo + ": not a regular file"},
      {{{"TEPLOTA_MQTT", "mqtt://broker/lab"}, {"TEPLOTA_MQTT_PASSWORD_FILE", password}},
       "TEPLOTA_MQTT_PASSWORD_FILE: a password needs a user name"},
      {{{"TEPLOTA_MQTT", "mqtt://u@broker/lab"}, {"TEPLOTA_MQTT_PASSWORD_FILE", ca}},
       "TEPLOTA_MQTT_PASSWORD_FILE: " + ca + ": others may read it"},
      {{{"TEPLOTA_MQTT", "mqtt://broker/lab"}, {"TEPLOTA_MQTT_QUEUE_LIMIT", "1k"}}, "TEPLOTA_MQTT_QUEUE_LIMIT: \"1k\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    const auto parsed = Parse(c.variables);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message.rfind(c.message, 0), 0u) << parsed.error().message;
  }
}

}  // namespace
