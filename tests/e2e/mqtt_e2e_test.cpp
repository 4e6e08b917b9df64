// Readings published to a real mosquitto on 127.0.0.1 by the built program:
// every reading and average in order as JSON, the fixed logs byte for byte
// as without it, online and offline (after Alt-X and, as the will, after
// kill -9), nothing lost while the broker is away or across a restart of
// teplota, the oldest dropped at the queue's limit, and what the broker
// refuses or a setting gets wrong said clearly while logging goes on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;
using testsupport::MosquittoServer;
using testsupport::MqttSubscriber;
using testsupport::ReceivedMessage;
using testsupport::WaitUntil;

// A fixed zone of one hour east of UTC, written out so it needs no zone files.
const std::string kZone = "TZ=XXX-1";
const std::string kQueue = "teplota-mqtt.queue";

// How many times the broker logged that a teplota ended its connection as
// agreed (a DISCONNECT), not by closing it (which publishes the will).
std::size_t AgreedEnds(const std::string& log) {
  const std::regex agreed("Client teplota-[0-9a-f]{8} disconnected\\.");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), agreed), {}));
}

class MqttE2eTest : public testing::Test {
 protected:
  MqttE2eTest() {
    const std::string path = (secrets_.path() / "password").string();
    std::ofstream(path) << "secret\n";
    ::chmod(path.c_str(), 0600);
    password_file_ = path;
  }
  // The environment for the broker at `url_tail` (after "mqtt://logger@127.0.0.1:PORT/").
  std::vector<std::string> Environment(const std::string& topic = "lab/t1") const {
    return {"TEPLOTA_MQTT=mqtt://logger@127.0.0.1:" + std::to_string(broker_.port()) + "/" + topic,
            "TEPLOTA_MQTT_PASSWORD_FILE=" + password_file_, kZone};
  }
  // The readings and averages received on lab/t1, as "reading 020.0 20.0"
  // and "average 20.20 20.20", each the first time it came, in order.
  static std::vector<std::string> Received(const MqttSubscriber& subscriber) {
    const std::regex json(
        "\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\+01:00\",\"text\":\"([^\"]*)\",\"celsius\":"
        "(-?[0-9.]+|null),\"seq\":[1-9][0-9]*\\}");
    std::vector<std::string> received;
    std::set<std::string> seen;
    for (const ReceivedMessage& message : subscriber.Messages()) {
      const bool reading = message.topic == "lab/t1/reading";
      if (!reading && message.topic != "lab/t1/average") continue;
      std::smatch m;
      if (!std::regex_match(message.payload, m, json)) {
        ADD_FAILURE() << "payload: " << message.payload;
        continue;
      }
      const std::string entry = (reading ? "reading " : "average ") + std::string(m[1]) + " " + std::string(m[2]);
      // A payload is the same again only when the broker got it twice;
      // every reading here is another, as their texts are.
      if (seen.insert(entry).second) received.push_back(entry);
    }
    return received;
  }
  // What the logger shows and logs for readings first .. first + count - 1
  // of a run that started at `run_first` (the averages come every five of the run).
  static std::vector<std::string> Expected(int run_first, int first, int count) {
    std::vector<std::string> expected;
    int sum = 0;
    for (int i = run_first; i < first + count; ++i) {
      const std::string shaped = e2e::Shaped(e2e::Reading(i));
      const int tenths = std::stoi(e2e::Reading(i));
      sum += tenths;
      const bool fifth = (i - run_first) % 5 == 4;
      if (i >= first) {
        expected.push_back("reading " + shaped + " " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10));
      }
      if (fifth) {
        if (i >= first) {
          const std::string average = e2e::AverageOfFive(sum);
          expected.push_back("average " + average + " " + average);
        }
        sum = 0;
      }
    }
    return expected;
  }
  bool WaitForReceived(const MqttSubscriber& subscriber, const std::vector<std::string>& expected) const {
    return subscriber.WaitFor([&](const auto&) { return Received(subscriber) == expected; });
  }

  MosquittoServer broker_;
  testsupport::TempDir secrets_{"teplota-mqtt-secrets"};
  std::string password_file_;
};

TEST_F(MqttE2eTest, EveryReadingAndAverageInOrderAsJsonOnlineThenOfflineFixedLogsAsWithout) {
  MqttSubscriber subscriber(broker_, {"lab/#", "homeassistant/#"});
  LoggerRun run({.environment = Environment(), .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening());
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return !m.empty() && m.back().payload == "online"; }))
      << run.StandardError();
  run.SendReadings(200, 12);
  ASSERT_TRUE(run.WaitForReadingShown(211)) << run.pane().Describe();
  EXPECT_TRUE(WaitForReceived(subscriber, Expected(200, 200, 12))) << testing::PrintToString(Received(subscriber));
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(200, 12));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(200, 12));
  EXPECT_TRUE(run.pane().TerminalRestored());
  EXPECT_EQ(run.StandardError(), "");
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return m.back().payload == "offline"; }));
  const std::vector<ReceivedMessage> messages = subscriber.Messages();
  EXPECT_EQ(messages[0].topic, "homeassistant/sensor/teplota_lab_t1/reading/config");
  EXPECT_EQ(messages[1].topic, "homeassistant/sensor/teplota_lab_t1/average/config");
  EXPECT_EQ(messages[2].topic + " " + messages[2].payload, "lab/t1/status online");
  EXPECT_EQ(messages.back().topic, "lab/t1/status");
  // Nothing is left waiting in the queue.
  EXPECT_EQ(run.WorkFile(kQueue).value_or("").size(), 4096u);

  // Whoever subscribes later gets the configs and the last status, retained.
  MqttSubscriber later(broker_, {"lab/#", "homeassistant/#"}, false);
  ASSERT_TRUE(later.WaitFor([](const auto& m) { return m.size() == 3; }));
  for (const ReceivedMessage& m : later.Messages()) {
    EXPECT_TRUE(m.retained) << m.topic;
    if (m.topic == "lab/t1/status") {
      EXPECT_EQ(m.payload, "offline");
    } else {
      EXPECT_NE(m.payload.find("\"state_topic\":\"lab/t1/"), std::string::npos) << m.payload;
    }
  }
}

TEST_F(MqttE2eTest, TheBrokerStoppedMidRunAndStartedAgainLosesNothingAndKeepsTheOrder) {
  MqttSubscriber subscriber(broker_, {"lab/#"});
  LoggerRun run({.environment = Environment(), .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening());
  run.SendReadings(300, 10);
  ASSERT_TRUE(WaitForReceived(subscriber, Expected(300, 300, 10)));
  broker_.Stop();
  run.SendReadings(310, 10);
  ASSERT_TRUE(run.WaitForReadingShown(319)) << run.pane().Describe();
  ASSERT_TRUE(WaitUntil([&] { return run.StandardError().find("readings wait in") != std::string::npos; }))
      << run.StandardError();
  broker_.Start();
  run.SendReadings(320, 10);
  EXPECT_TRUE(WaitForReceived(subscriber, Expected(300, 300, 30))) << testing::PrintToString(Received(subscriber));
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(300, 30));
  const std::string errors = run.StandardError();
  EXPECT_NE(errors.find("teplota: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("MQTT mqtt://logger@127.0.0.1:" + std::to_string(broker_.port()) + "/lab/t1: "),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(": connected again"), std::string::npos) << errors;
}

TEST_F(MqttE2eTest, RestartedWhileTheBrokerIsDownTheFirstRunsBacklogArrivesFirst) {
  testsupport::TempDir folder("teplota-mqtt-folder");
  MqttSubscriber subscriber(broker_, {"lab/#"});
  broker_.Stop();
  {
    LoggerRun first({.work_directory = folder.path().string(), .environment = Environment(), .capture_errors = true});
    ASSERT_TRUE(first.WaitUntilListening());
    first.SendReadings(400, 7);
    ASSERT_TRUE(first.WaitForReadingShown(406)) << first.pane().Describe();
    EXPECT_EQ(first.EndWithAltX(), 0);
  }
  broker_.Start();
  LoggerRun second({.work_directory = folder.path().string(), .environment = Environment(), .capture_errors = true});
  ASSERT_TRUE(second.WaitUntilListening());
  second.SendReadings(500, 5);
  std::vector<std::string> expected = Expected(400, 400, 7);
  for (const std::string& e : Expected(500, 500, 5)) expected.push_back(e);
  EXPECT_TRUE(WaitForReceived(subscriber, expected)) << testing::PrintToString(Received(subscriber));
  EXPECT_EQ(second.EndWithAltX(), 0);
  EXPECT_NE(second.StandardError().find("8 messages an earlier run kept in teplota-mqtt.queue go first"),
            std::string::npos)
      << second.StandardError();
}

TEST_F(MqttE2eTest, KilledTheBrokerSaysOfflineForItAndWhatWasShownWasInTheQueue) {
  MqttSubscriber subscriber(broker_, {"lab/#"});
  {
    LoggerRun run({.environment = Environment()});
    ASSERT_TRUE(run.WaitUntilListening());
    ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return !m.empty() && m.back().payload == "online"; }));
    ASSERT_EQ(::kill(run.Pid(), SIGKILL), 0);
    EXPECT_TRUE(run.pane().WaitForExit().has_value());
    // The last will, kept by the broker for whoever looks later.
    EXPECT_TRUE(subscriber.WaitFor([](const auto& m) { return m.back().payload == "offline"; }));
    MqttSubscriber later(broker_, {"lab/t1/status"}, false);
    EXPECT_TRUE(later.WaitFor([](const auto& m) { return m.size() == 1 && m[0].retained && m[0].payload == "offline"; }));
  }
  // With the broker away, a reading shown reaches the queue on the disk
  // (the program takes it there soon after showing it, not in the same
  // instant, so the test waits for it) and stays there when the program is
  // then killed.
  broker_.Stop();
  LoggerRun run({.environment = Environment()});
  ASSERT_TRUE(run.WaitUntilListening());
  run.SendReadings(600, 3);
  ASSERT_TRUE(run.WaitForReadingShown(602)) << run.pane().Describe();
  const std::string last = "\"text\":\"" + e2e::Shaped(e2e::Reading(602)) + "\"";
  ASSERT_TRUE(WaitUntil([&] { return run.WorkFile(kQueue).value_or("").find(last) != std::string::npos; }));
  ASSERT_EQ(::kill(run.Pid(), SIGKILL), 0);
  EXPECT_TRUE(run.pane().WaitForExit().has_value());
  const std::string queue = run.WorkFile(kQueue).value_or("");
  for (int i = 600; i < 603; ++i) {
    EXPECT_NE(queue.find("\"text\":\"" + e2e::Shaped(e2e::Reading(i)) + "\""), std::string::npos) << i;
  }
}

// A name lookup that never ends (the C library's, hung by a preloaded
// library) holds up no reading: each one shown is in the queue, even when
// the program is then killed at once.
TEST_F(MqttE2eTest, ALookupThatHangsKeepsNoReadingFromTheQueueAcrossAKill) {
  LoggerRun run({.environment = {"TEPLOTA_MQTT=mqtt://lookup-hangs.invalid/lab/t1",
                                 std::string("LD_PRELOAD=") + TEPLOTA_HANGING_LOOKUP, kZone}});
  ASSERT_TRUE(run.WaitUntilListening());
  run.SendReadings(700, 20);
  ASSERT_TRUE(run.WaitForReadingShown(719)) << run.pane().Describe();
  // The last one reaches the file while the lookup still hangs.
  const std::string last = "\"text\":\"" + e2e::Shaped(e2e::Reading(719)) + "\"";
  ASSERT_TRUE(WaitUntil([&] { return run.WorkFile(kQueue).value_or("").find(last) != std::string::npos; }));
  ASSERT_EQ(::kill(run.Pid(), SIGKILL), 0);
  EXPECT_TRUE(run.pane().WaitForExit().has_value());
  const std::string queue = run.WorkFile(kQueue).value_or("");
  for (int i = 700; i < 720; ++i) {
    EXPECT_NE(queue.find("\"text\":\"" + e2e::Shaped(e2e::Reading(i)) + "\""), std::string::npos) << i;
  }
}

// Every way out ends with offline: a break signal and Ctrl-C after
// online; a failed installation and a fatal stop at the start never leave
// online behind either, however far the connection got.
TEST_F(MqttE2eTest, EveryOrderlyEndLeavesOffline) {
  const struct {
    const char* name;
    std::string device;  // empty: the run's own pty
    std::string setup;
    bool online_first;
    std::function<void(LoggerRun&)> end;
    int exit_code;
  } cases[] = {
      {"Sigterm", "", e2e::kOldLogs, true, [](LoggerRun& run) { ::kill(run.Pid(), SIGTERM); }, 255},
      {"CtrlC", "", e2e::kOldLogs, true, [](LoggerRun& run) { run.pane().session().SendKeyNames({"C-c"}); }, 255},
      {"FailedInstallation", "none", e2e::kOldLogs, false, [](LoggerRun&) {}, 1},
      {"FatalStopAtTheStart", "", "rm -f prumtep.txt; mkdir prumtep.txt", false, [](LoggerRun&) {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = std::string("end/") + c.name;
    MqttSubscriber subscriber(broker_, {topic + "/status"});
    LoggerRun run({.device = c.device, .setup = c.setup, .environment = Environment(topic)});
    if (c.online_first) {
      ASSERT_TRUE(run.WaitUntilListening());
      ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return !m.empty() && m.back().payload == "online"; }));
    }
    const std::size_t agreed = AgreedEnds(broker_.Log());
    c.end(run);
    EXPECT_EQ(run.pane().WaitForExit(), c.exit_code) << run.pane().Describe();
    if (c.online_first || !subscriber.Messages().empty()) {
      EXPECT_TRUE(subscriber.WaitFor([](const auto& m) { return m.back().payload == "offline"; }));
    }
    if (c.online_first) {
      // Published by the program and the connection ended as agreed, not the will.
      EXPECT_EQ(AgreedEnds(broker_.Log()), agreed + 1) << broker_.Log();
      MqttSubscriber later(broker_, {topic + "/status"}, false);
      EXPECT_TRUE(later.WaitFor([](const auto& m) { return m.size() == 1 && m[0].retained && m[0].payload == "offline"; }));
    }
  }
}

// A second teplota in the same folder cannot use the first one's queue:
// it says so, and stops at the locked logs as ever; the first goes on.
TEST_F(MqttE2eTest, ASecondProgramInTheSameFolderCannotUseTheQueue) {
  testsupport::TempDir folder("teplota-mqtt-shared");
  MqttSubscriber subscriber(broker_, {"lab/#"});
  LoggerRun first({.work_directory = folder.path().string(), .environment = Environment()});
  ASSERT_TRUE(first.WaitUntilListening());
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return !m.empty() && m.back().payload == "online"; }));
  // The queue is made with the first reading.
  first.SendReadings(899, 1);
  ASSERT_TRUE(WaitForReceived(subscriber, Expected(899, 899, 1)));
  LoggerRun second({.setup = "",
                    .work_directory = folder.path().string(),
                    .redirections = "> out.txt 2> err.txt",
                    .environment = Environment()});
  EXPECT_EQ(second.pane().WaitForExit(), 5) << second.pane().Describe();
  const std::string errors = second.WorkFile("err.txt").value_or("");
  EXPECT_NE(errors.find("cannot keep messages in teplota-mqtt.queue: in use by another program"), std::string::npos)
      << errors;
  first.SendReadings(900, 5);
  EXPECT_TRUE(WaitForReceived(subscriber, Expected(899, 899, 6)));
  EXPECT_EQ(first.EndWithAltX(), 0);
}

TEST_F(MqttE2eTest, WhatTheBrokerRefusesIsSaidAndLoggingGoesOn) {
  testsupport::TempDir other("teplota-mqtt-other-ca");
  const std::string other_ca = testsupport::MakeTestCertificates(other.path().string());
  const std::string wrong = (secrets_.path() / "wrong").string();
  std::ofstream(wrong) << "not the password\n";
  ::chmod(wrong.c_str(), 0600);
  const std::string tls = "mqtts://logger@localhost:" + std::to_string(broker_.tls_port()) + "/lab/t1";
  const struct {
    const char* name;
    std::vector<std::string> environment;
    std::string said;
  } cases[] = {
      {"WrongPassword",
       {"TEPLOTA_MQTT=mqtt://logger@127.0.0.1:" + std::to_string(broker_.port()) + "/lab/t1",
        "TEPLOTA_MQTT_PASSWORD_FILE=" + wrong},
       "the broker refused the connection: not authorised"},
      {"WrongCa", {"TEPLOTA_MQTT=" + tls, "TEPLOTA_MQTT_PASSWORD_FILE=" + password_file_, "TEPLOTA_MQTT_CA=" + other_ca},
       "TLS: certificate verify failed"},
      {"UnknownHost", {"TEPLOTA_MQTT=mqtt://no-such-host.invalid/lab/t1"}, "the broker's name cannot be looked up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerRun run({.environment = c.environment, .capture_errors = true});
    ASSERT_TRUE(run.WaitUntilListening());
    ASSERT_TRUE(WaitUntil([&] { return run.StandardError().find(c.said) != std::string::npos; }))
        << run.StandardError();
    run.SendReadings(700, 6);
    ASSERT_TRUE(run.WaitForReadingShown(705)) << run.pane().Describe();
    EXPECT_EQ(run.EndWithAltX(), 0);
    EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(700, 6));
    EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(700, 6));
    const std::string errors = run.StandardError();
    EXPECT_NE(errors.find("; readings wait in teplota-mqtt.queue until the broker takes them"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("secret"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("not the password"), std::string::npos) << errors;
  }
  // With the broker's own CA it goes through.
  MqttSubscriber subscriber(broker_, {"lab/#"});
  LoggerRun run({.environment = {"TEPLOTA_MQTT=" + tls, "TEPLOTA_MQTT_PASSWORD_FILE=" + password_file_,
                                 "TEPLOTA_MQTT_CA=" + broker_.ca_file(), kZone},
                 .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening());
  run.SendReadings(800, 5);
  EXPECT_TRUE(WaitForReceived(subscriber, Expected(800, 800, 5))) << run.StandardError();
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.StandardError(), "");
}

TEST_F(MqttE2eTest, ASettingItCannotTakeEndsTheStartWith2TouchingNothing) {
  const std::string readable = (secrets_.path() / "readable").string();
  std::ofstream(readable) << "secret\n";
  ::chmod(readable.c_str(), 0644);
  const struct {
    const char* name;
    std::vector<std::string> environment;
    std::string said;
  } cases[] = {
      {"NoTopic", {"TEPLOTA_MQTT=mqtt://127.0.0.1"}, "teplota: TEPLOTA_MQTT: malformed address \"mqtt://127.0.0.1\": "},
      {"PasswordInTheAddress", {"TEPLOTA_MQTT=mqtt://logger:secret@127.0.0.1/lab"}, "a password does not go into"},
      {"PasswordFileOthersMayRead",
       {"TEPLOTA_MQTT=mqtt://logger@127.0.0.1/lab", "TEPLOTA_MQTT_PASSWORD_FILE=" + readable},
       "others may read it (mode 0644)"},
      {"CaWithoutTls", {"TEPLOTA_MQTT=mqtt://127.0.0.1/lab", "TEPLOTA_MQTT_CA=" + readable}, "is for mqtts:// only"},
      {"QueueLimit", {"TEPLOTA_MQTT=mqtt://127.0.0.1/lab", "TEPLOTA_MQTT_QUEUE_LIMIT=lots"}, "TEPLOTA_MQTT_QUEUE_LIMIT"},
      {"DiscoveryPrefix", {"TEPLOTA_MQTT=mqtt://127.0.0.1/lab", "TEPLOTA_MQTT_DISCOVERY=ha/#"},
       "teplota: TEPLOTA_MQTT_DISCOVERY: \"ha/#\": the prefix may not hold the wildcards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerRun run({.environment = c.environment, .capture_errors = true});
    EXPECT_EQ(run.pane().WaitForExit(), 2) << run.pane().Describe();
    const std::string errors = run.StandardError();
    EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
    EXPECT_EQ(run.WorkFile("teplota.txt"), "old text\r\n");
    EXPECT_EQ(run.WorkFile("prumtep.txt"), "old text\r\n");
    EXPECT_FALSE(run.WorkFile(kQueue).has_value());
    EXPECT_TRUE(run.pane().TerminalRestored());
  }
}

TEST_F(MqttE2eTest, AtTheQueuesLimitTheOldestAreDroppedAndThatIsSaid) {
  MqttSubscriber subscriber(broker_, {"lab/#"});
  broker_.Stop();
  std::vector<std::string> environment = Environment();
  environment.push_back("TEPLOTA_MQTT_QUEUE_LIMIT=16K");
  LoggerRun run({.environment = environment, .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening());
  run.SendReadings(1000, 300);
  ASSERT_TRUE(run.WaitForReadingShown(1299)) << run.pane().Describe();
  ASSERT_TRUE(WaitUntil([&] { return run.StandardError().find("reached its limit of 16 KiB") != std::string::npos; }))
      << run.StandardError();
  EXPECT_LE(run.WorkFile(kQueue).value_or("").size(), 16u << 10);
  broker_.Start();
  const std::vector<std::string> all = Expected(1000, 1000, 300);
  ASSERT_TRUE(subscriber.WaitFor([&](const auto&) {
    const std::vector<std::string> got = Received(subscriber);
    return !got.empty() && got.back() == all.back();
  })) << run.StandardError();
  // The newest, every one of them, in order: the end of all that was taken.
  const std::vector<std::string> got = Received(subscriber);
  ASSERT_LT(got.size(), all.size());
  EXPECT_GT(got.size(), 50u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), all.end() - static_cast<std::ptrdiff_t>(got.size())))
      << testing::PrintToString(got);
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(1000, 300));
  EXPECT_NE(run.StandardError().find(": the oldest messages make room, "), std::string::npos);
}

// At least once, usable: every message carries its logger's seq, one up
// for each, going on across kill -9 and a start again in the same folder;
// a message sent again has its seq and is the same message. So a consumer
// that drops a seq it has seen gets each reading and average once, in order.
TEST_F(MqttE2eTest, SeqGoesOnAcrossKillsAndARepeatIsTheSameMessage) {
  testsupport::TempDir folder("teplota-mqtt-seq");
  MqttSubscriber subscriber(broker_, {"lab/#"});
  std::vector<std::string> expected;
  const struct {
    int first;
    int count;
    bool killed;
  } runs[] = {{100, 12, true}, {300, 7, true}, {500, 6, false}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.first);
    LoggerRun run({.work_directory = folder.path().string(), .environment = Environment()});
    ASSERT_TRUE(run.WaitUntilListening());
    run.SendReadings(r.first, r.count);
    const std::vector<std::string> run_expected = Expected(r.first, r.first, r.count);
    expected.insert(expected.end(), run_expected.begin(), run_expected.end());
    ASSERT_TRUE(run.WaitForReadingShown(r.first + r.count - 1)) << run.pane().Describe();
    if (r.killed) {
      // Killed once the last reading is in the queue, whatever the broker has acknowledged.
      const std::string last = "\"text\":\"" + e2e::Shaped(e2e::Reading(r.first + r.count - 1)) + "\"";
      ASSERT_TRUE(WaitUntil([&] { return run.WorkFile(kQueue).value_or("").find(last) != std::string::npos; }));
      ASSERT_EQ(::kill(run.Pid(), SIGKILL), 0);
      EXPECT_TRUE(run.pane().WaitForExit().has_value());
    } else {
      EXPECT_TRUE(WaitForReceived(subscriber, expected)) << testing::PrintToString(Received(subscriber));
      EXPECT_EQ(run.EndWithAltX(), 0);
    }
  }
  // Each seq once, with one message however often it came; in seq order,
  // every reading and average of the three runs.
  const std::regex seq(",\"seq\":([0-9]+)\\}$");
  std::map<std::uint64_t, std::string> by_seq;
  std::size_t repeats = 0;
  for (const ReceivedMessage& message : subscriber.Messages()) {
    if (message.topic != "lab/t1/reading" && message.topic != "lab/t1/average") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(message.payload, m, seq)) << message.payload;
    const std::string whole = message.topic + " " + message.payload;
    const auto [at, added] = by_seq.emplace(std::stoull(m[1]), whole);
    if (!added) {
      ++repeats;
      EXPECT_EQ(at->second, whole) << "seq " << at->first << " twice, as another message";
    }
  }
  ASSERT_EQ(by_seq.size(), expected.size());
  EXPECT_EQ(by_seq.begin()->first, 1u);
  EXPECT_EQ(by_seq.rbegin()->first, expected.size());
  std::vector<std::string> in_order;
  const std::regex json("^lab/t1/(reading|average) \\{\"time\":\"[^\"]*\",\"text\":\"([^\"]*)\",\"celsius\":([^,]*),");
  for (const auto& [number, whole] : by_seq) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(whole, m, json)) << whole;
    in_order.push_back(std::string(m[1]) + " " + std::string(m[2]) + " " + std::string(m[3]));
  }
  EXPECT_EQ(in_order, expected);
  RecordProperty("repeats", std::to_string(repeats));
}

// The discovery configs under the prefix TEPLOTA_MQTT_DISCOVERY names, or
// none; the readings as ever.
TEST_F(MqttE2eTest, DiscoveryGoesUnderThePrefixItIsGivenOrNowhere) {
  const struct {
    const char* prefix;
    std::vector<std::string> configs;  // the topics of the configs published
  } cases[] = {
      {"ha/fleet", {"ha/fleet/sensor/teplota_lab_t1/reading/config", "ha/fleet/sensor/teplota_lab_t1/average/config"}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    MqttSubscriber subscriber(broker_, {"lab/#", "ha/#", "homeassistant/#"});
    std::vector<std::string> environment = Environment();
    environment.push_back(std::string("TEPLOTA_MQTT_DISCOVERY=") + c.prefix);
    LoggerRun run({.environment = environment});
    ASSERT_TRUE(run.WaitUntilListening());
    run.SendReadings(700, 5);
    EXPECT_TRUE(WaitForReceived(subscriber, Expected(700, 700, 5))) << testing::PrintToString(Received(subscriber));
    EXPECT_EQ(run.EndWithAltX(), 0);
    ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return m.back().payload == "offline"; }));
    std::vector<std::string> configs;
    for (const ReceivedMessage& message : subscriber.Messages()) {
      // What this run published: not what an earlier one left retained.
      if (!message.retained && !message.topic.starts_with("lab/")) configs.push_back(message.topic);
    }
    EXPECT_EQ(configs, c.configs);
  }
}

}  // namespace
