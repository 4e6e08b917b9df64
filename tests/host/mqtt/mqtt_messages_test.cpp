// What is published: the reading's JSON with the CSV log's fields, the
// topics, and Home Assistant's discovery configs.

#include "host/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(MqttMessagesTest, DiscoveryIdHasOnlySafeCharacters) {
  EXPECT_EQ(host::DiscoveryId("lab/t1"), "teplota_lab_t1");
  // Slash, dot, colon and quote each become one underscore, while letters, digits, hyphens and
  // underscores stay.
  EXPECT_EQ(host::DiscoveryId("Cold-Store_2/room.3:a\"b"), "teplota_Cold-Store_2_room_3_a_b");
}

TEST(MqttMessagesTest, DiscoveryConfigsForTheReadingAndTheAverageSensor) {
  // The quote in the topic has to come out in two ways: as an underscore in the id and the
  // discovery topic, and escaped inside the JSON, where the topics must stay the user's own.
  const auto configs = host::DiscoveryConfigs("lab/t\"1", "1.0");
  // The loop below uses the same index for the expected rows, so a third config would read past
  // their end.
  ASSERT_EQ(configs.size(), 2u);
  const struct {
    std::string topic;
    std::string state_topic;
    std::string unique_id;
  } expected[] = {
      {"homeassistant/sensor/teplota_lab_t_1/reading/config", "\"state_topic\":\"lab/t\\\"1/reading\"",
       "\"unique_id\":\"teplota_lab_t_1_reading\""},
      {"homeassistant/sensor/teplota_lab_t_1/average/config", "\"state_topic\":\"lab/t\\\"1/average\"",
       "\"unique_id\":\"teplota_lab_t_1_average\""},
  };
  for (std::size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& config = configs[i].payload;
    EXPECT_EQ(configs[i].topic, expected[i].topic);
    // A retained config also reaches a Home Assistant that subscribes later.
    EXPECT_TRUE(configs[i].retain);
    EXPECT_TRUE(config.starts_with("{") && config.ends_with("}")) << config;
    // Looks for single fields instead of comparing the whole payload, so their order and further
    // fields stay free.
    for (const std::string& field :
         {expected[i].state_topic, expected[i].unique_id, std::string("\"value_template\":\"{{ value_json.celsius }}\""),
          std::string("\"device_class\":\"temperature\""), std::string("\"unit_of_measurement\":\"\u00B0C\""),
          std::string("\"state_class\":\"measurement\""), std::string("\"availability_topic\":\"lab/t\\\"1/status\""),
          std::string("\"device\":{\"identifiers\":[\"teplota_lab_t_1\"],\"name\":\"teplota lab/t\\\"1\""),
          std::string("\"sw_version\":\"1.0\"")}) {
      EXPECT_NE(config.find(field), std::string::npos) << field << " in " << config;
    }
  }
}

}  // namespace
