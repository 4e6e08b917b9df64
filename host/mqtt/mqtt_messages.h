#pragma once
// What teplota publishes under its TOPIC, as pure functions of the reading
// and the settings:
//
//   TOPIC/reading, TOPIC/average   {"time":"2026-12-23T17:40:01.123+01:00","text":"023.5","celsius":23.5,"seq":17}
//   TOPIC/status                   online, offline (retained; offline is the last will too)
//   PREFIX/sensor/ID/reading/config, .../average/config
//                                  Home Assistant's discovery of the two sensors (retained;
//                                  PREFIX is homeassistant unless the settings say otherwise)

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
// Where Home Assistant looks for discovery configs unless told otherwise.
inline constexpr std::string_view kDiscoveryPrefix = "homeassistant";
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

// The id of the logger publishing under `topic`: the node id of the
// discovery topics and the stem of the sensors' unique ids. Made of the
// characters a discovery topic allows (letters, digits, _ and -), and one
// to one: two topics, two ids. A topic of letters, digits, - and / gives
// "teplota_" and the topic with each / written as _ (lab/t1:
// teplota_lab_t1), as it always has; any other gives "teplota-" and the
// topic with each / written as __ and each other character that is no
// letter, digit or - as _ and its two hex digits (lab_t1: teplota-lab_5ft1).
std::string DiscoveryId(std::string_view topic);

// The retained configs of the reading and the average sensor under the
// discovery prefix; none where the prefix is empty.
std::vector<MqttMessage> DiscoveryConfigs(std::string_view topic, std::string_view version,
                                          std::string_view prefix = kDiscoveryPrefix);

// text as a JSON string, in quotes.
std::string JsonString(std::string_view utf8);

}  // namespace host
