#pragma once
// What teplota publishes under its TOPIC, as pure functions of the reading
// and the settings:
//
//   TOPIC/reading, TOPIC/average   {"time":"2026-12-23T17:40:01.123+01:00","text":"023.5","celsius":23.5,"seq":17}
//   TOPIC/status                   online, offline (retained; offline is the last will too)
//   homeassistant/sensor/ID/reading/config, .../average/config
//                                  Home Assistant's discovery of the two sensors (retained)

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "machine/reading_publisher.h"
#include "machine/system_clock.h"

namespace host {

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  friend bool operator==(const MqttMessage&, const MqttMessage&) = default;
};

// A reading or an average as the queue keeps it: what the logger made and
// its number. seq counts the logger's messages, one up for each, and stays
// with the message when it is sent again, so that a consumer can drop a
// repeat; the queue gives it and keeps it across runs.
struct QueuedReading {
  machine::ReadingKind kind = machine::ReadingKind::kReading;
  std::string payload;  // ReadingJson's object, without seq
  std::uint64_t seq = 0;
  friend bool operator==(const QueuedReading&, const QueuedReading&) = default;
};

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

std::string ReadingTopic(std::string_view topic, machine::ReadingKind kind);
std::string StatusTopic(std::string_view topic);

// text is the reading as the log holds it: bytes above 127 become the
// screen's glyphs in UTF-8, control characters, quotes and backslashes are
// escaped. celsius is a plain decimal; empty (or anything that is no JSON
// number) gives null.
std::string ReadingJson(const machine::LocalDateTime& taken, std::string_view text, std::string_view celsius);

// The message of a queued reading, as the run that sends it publishes it:
// under its own TOPIC, never retained, the JSON object with "seq" last.
MqttMessage ReadingMessage(std::string_view topic, const QueuedReading& reading);

// 2026-12-23T17:40:01.123+01:00.
std::string IsoLocalTime(const machine::LocalDateTime& time);

// "teplota_" and the topic, every character but letters, digits, _ and -
// written as _: the node id of the discovery topics and the stem of the
// sensors' unique ids.
std::string DiscoveryId(std::string_view topic);

// The retained configs of the reading and the average sensor.
std::vector<MqttMessage> DiscoveryConfigs(std::string_view topic, std::string_view version);

// text as a JSON string, in quotes.
std::string JsonString(std::string_view utf8);

}  // namespace host
