// What is published: the reading's JSON with the CSV log's fields, the
// topics, and Home Assistant's discovery configs.

#include "host/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using machine::LocalDateTime;
using machine::ReadingKind;

// The last field is the offset from UTC in minutes: 60 is written as +01:00 below, and the 123
// before it as the milliseconds.
const LocalDateTime kTaken{2026, 12, 23, 17, 40, 1, 123, 60};

TEST(MqttMessagesTest, ReadingJsonHasTheTimeTheTextAndTheValue) {
  // The text and the Celsius value are handed over separately, so a row can pair a good text with
  // a bad number and show that each is judged by itself.
  const struct {
    std::string text;
    std::string celsius;
    std::string json_text;     // what "text" holds
    std::string json_celsius;  // what "celsius" holds
  } cases[] = {
      {"023.5", "23.5", "\"023.5\"", "23.5"},
      {"-12.3", "-12.3", "\"-12.3\"", "-12.3"},
      {"23.70", "23.70", "\"23.70\"", "23.70"},
      {"000.0", "0.0", "\"000.0\"", "0.0"},
      // Bytes above 127 as the screen's glyphs, as the CSV log has them.
      {"24\xF8.0", "", "\"24\u00B0.0\"", "null"},
      {"\xB0\xDB\xFE.", "", "\"\u2591\u2588\u25A0.\"", "null"},
      // Quotes, backslashes and control characters escaped.
      {"2\"5.", "", "\"2\\\"5.\"", "null"},
      {"\\\x01\t.\n", "", "\"\\\\\\u0001\\t.\\n\"", "null"},
      {"abc.d", "", "\"abc.d\"", "null"},
      // Whatever is no JSON number is null.
      {"023.5", "023.5", "\"023.5\"", "null"},
      {"023.5", "23.", "\"023.5\"", "null"},
      {"023.5", ".5", "\"023.5\"", "null"},
      {"023.5", "-", "\"023.5\"", "null"},
      {"023.5", "2e3", "\"023.5\"", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.celsius);
    // The number is copied as it was written, not converted: 23.70 keeps its last zero. A value
    // with a leading zero, a bare point or an exponent becomes null, which keeps the whole object
    // readable.
    EXPECT_EQ(host::ReadingJson(kTaken, c.text, c.celsius),
              "{\"time\":\"2026-12-23T17:40:01.123+01:00\",\"text\":" + c.json_text + ",\"celsius\":" + c.json_celsius +
                  "}");
  }
}

TEST(MqttMessagesTest, LocalTimeWithMillisecondsAndTheOffsetEitherWay) {
  EXPECT_EQ(host::IsoLocalTime({2026, 1, 2, 3, 4, 5, 6, 0}), "2026-01-02T03:04:05.006+00:00");
  // The sign belongs to the whole offset: -570 minutes is 9 hours and 30 minutes behind, so
  // -09:30. Second 60, a leap second, is written as it stands.
  EXPECT_EQ(host::IsoLocalTime({2026, 12, 31, 23, 59, 60, 999, -570}), "2026-12-31T23:59:60.999-09:30");
  EXPECT_EQ(host::IsoLocalTime({2026, 7, 1, 12, 0, 0, 0, 345}), "2026-07-01T12:00:00.000+05:45");
}

TEST(MqttMessagesTest, TopicsUnderTheUsersTopic) {
  EXPECT_EQ(host::ReadingTopic("lab/t1", ReadingKind::kReading), "lab/t1/reading");
  EXPECT_EQ(host::ReadingTopic("lab/t1", ReadingKind::kAverage), "lab/t1/average");
  EXPECT_EQ(host::StatusTopic("lab/t1"), "lab/t1/status");
}

// Ids as they were for topics of letters, digits, - and /, so that Home
// Assistant keeps the sensors it has; another id for every other topic.
TEST(MqttMessagesTest, DiscoveryIdKeepsThePlainTopicsIdsAndEscapesTheRest) {
  const struct {
    const char* topic;
    const char* id;
  } cases[] = {
      {"lab/t1", "teplota_lab_t1"},
      {"lab/thermometer1", "teplota_lab_thermometer1"},
      {"Cold-Store/room-2/A", "teplota_Cold-Store_room-2_A"},
      {"lab_t1", "teplota-lab_5ft1"},
      {"lab/t_1", "teplota-lab__t_5f1"},
      {"Cold-Store_2/room.3:a\"b", "teplota-Cold-Store_5f2__room_2e3_3aa_22b"},
      {"~", "teplota-_7e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::DiscoveryId(c.topic), c.id) << c.topic;
  }
}

// Topics that shared an id when every other character became _: two
// topics, two ids, always. Every topic of up to five characters from a
// small alphabet that mixes the plain and the escaped ones, besides.
TEST(MqttMessagesTest, DiscoveryIdsOfTwoTopicsDiffer) {
  const std::vector<std::vector<std::string>> colliding = {
      {"lab/thermometer1", "lab_thermometer1", "lab.thermometer1", "lab:thermometer1"},
      {"a/b/c", "a_b/c", "a/b_c", "a_b_c", "a__b_c", "a/_b_c"},
      {"a-b", "a_2db", "a_2d"},
      {"x/2f", "x_2f", "x__2f", "x/_2f"},
      {"lab/2e", "lab.", "lab_2e", "lab/_2e"},
  };
  for (const auto& topics : colliding) {
    std::set<std::string> ids;
    for (const std::string& topic : topics) ids.insert(host::DiscoveryId(topic));
    EXPECT_EQ(ids.size(), topics.size()) << testing::PrintToString(topics);
  }
  // Hex digits too, so that an escape could be read as a / and two digits.
  const std::string alphabet = "e2/_-.";
  std::map<std::string, std::string> topic_of;
  std::vector<std::string> topics = {""};
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const std::string& topic : topics) {
      for (const char c : alphabet) longer.push_back(topic + c);
    }
    topics = longer;
    for (const std::string& topic : topics) {
      // What an address may name: no empty level.
      if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string::npos) continue;
      const std::string id = host::DiscoveryId(topic);
      for (const char c : id) {
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << id;
      }
      const auto [at, added] = topic_of.emplace(id, topic);
      ASSERT_TRUE(added) << topic << " and " << at->second << " both give " << id;
    }
  }
  EXPECT_GT(topic_of.size(), 5000u);
}

TEST(MqttMessagesTest, DiscoveryConfigsForTheReadingAndTheAverageSensor) {
  const auto configs = host::DiscoveryConfigs("lab/t\"1", "1.0");
  ASSERT_EQ(configs.size(), 2u);
  const struct {
    std::string topic;
    std::string state_topic;
    std::string unique_id;
    std::string entity;
  } expected[] = {
      {"homeassistant/sensor/teplota-lab__t_221/reading/config", "\"state_topic\":\"lab/t\\\"1/reading\"",
       "\"unique_id\":\"teplota-lab__t_221_reading\"", "\"default_entity_id\":\"sensor.teplota_lab__t_221_reading\""},
      {"homeassistant/sensor/teplota-lab__t_221/average/config", "\"state_topic\":\"lab/t\\\"1/average\"",
       "\"unique_id\":\"teplota-lab__t_221_average\"", "\"default_entity_id\":\"sensor.teplota_lab__t_221_average\""},
  };
  for (std::size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& config = configs[i].payload;
    EXPECT_EQ(configs[i].topic, expected[i].topic);
    EXPECT_TRUE(configs[i].retain);
    EXPECT_TRUE(config.starts_with("{") && config.ends_with("}")) << config;
    for (const std::string& field :
         {expected[i].state_topic, expected[i].unique_id, expected[i].entity,
          std::string("\"value_template\":\"{{ value_json.celsius }}\""),
          std::string("\"device_class\":\"temperature\""), std::string("\"unit_of_measurement\":\"\u00B0C\""),
          std::string("\"state_class\":\"measurement\""), std::string("\"availability_topic\":\"lab/t\\\"1/status\""),
          std::string("\"device\":{\"identifiers\":[\"teplota-lab__t_221\"],\"name\":\"teplota lab/t\\\"1\""),
          std::string("\"sw_version\":\"1.0\""),
          std::string("\"origin\":{\"name\":\"teplota\",\"sw_version\":\"1.0\"}")}) {
      EXPECT_NE(config.find(field), std::string::npos) << field << " in " << config;
    }
    // Its successor's name only: Home Assistant ignores object_id now.
    EXPECT_EQ(config.find("object_id"), std::string::npos) << config;
  }
}

TEST(MqttMessagesTest, DiscoveryConfigsUnderAPrefixOfTheUsersOrNone) {
  const auto configs = host::DiscoveryConfigs("Lab/T-1", "1.0", "ha/fleet");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].topic, "ha/fleet/sensor/teplota_Lab_T-1/reading/config");
  EXPECT_EQ(configs[1].topic, "ha/fleet/sensor/teplota_Lab_T-1/average/config");
  EXPECT_NE(configs[0].payload.find("\"default_entity_id\":\"sensor.teplota_lab_t_1_reading\""), std::string::npos)
      << configs[0].payload;
  EXPECT_TRUE(host::DiscoveryConfigs("lab/t1", "1.0", "").empty());
}

// What a queued reading goes out as: under the sending run's topic, never
// retained, its seq last in the JSON.
TEST(MqttMessagesTest, AQueuedReadingGoesOutUnderTheRunsTopicWithItsSeq) {
  const std::string json = host::ReadingJson(kTaken, "023.5", "23.5");
  EXPECT_EQ(host::ReadingMessage("lab/t2", {ReadingKind::kAverage, json, 17}),
            (host::MqttMessage{"lab/t2/average",
                               "{\"time\":\"2026-12-23T17:40:01.123+01:00\",\"text\":\"023.5\",\"celsius\":23.5,\"seq\":17}",
                               false}));
  EXPECT_EQ(host::ReadingMessage("t", {ReadingKind::kReading, "{}", 18446744073709551615u}),
            (host::MqttMessage{"t/reading", "{\"seq\":18446744073709551615}", false}));
}

}  // namespace
