/*
 * Builds topics and JSON payloads by joining strings, and keeps no state between calls. A reading
 * passes through ReadingJson() first and, once it has its number, through ReadingMessage(), which
 * adds that number and picks the topic. DiscoveryConfigs() takes its topics from ReadingTopic()
 * and StatusTopic(), so what it announces matches where messages go. JSON strings made from
 * arguments go through JsonString(), and a number is copied in just when it has passed
 * IsJsonNumber().
 */
#include "host/mqtt/mqtt_messages.h"

#include <algorithm>
#include <cstdio>

#include "machine/code_page_437.h"

namespace host {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// -?digits(.digits)?, as the plain decimals of the logs are.
bool IsJsonNumber(std::string_view text) {
  // "-0.5" passes; "023.5" fails on its leading zero, ".5" and "5." for want of digits beside the
  // point. A plus sign or an exponent fails too, although JSON allows the latter.
  std::size_t at = text.starts_with('-') ? 1 : 0;
  const std::size_t whole = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  if (at == whole) return false;
  if (at - whole > 1 && text[whole] == '0') return false;  // JSON has no leading zeros
  if (at == text.size()) return true;
  if (text[at] != '.') return false;
  const std::size_t fraction = ++at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at > fraction && at == text.size();
}

void AppendEscaped(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += escaped;
    return;
  }
  out += c;
}

struct Sensor {
  std::string_view object;  // the topic's last level and the id's end
  std::string_view name;
  machine::ReadingKind kind;
};

// `object` is part of the unique id and of the config topic: change it and Home Assistant sees a
// new sensor.
constexpr Sensor kSensors[] = {
    {"reading", "Temperature", machine::ReadingKind::kReading},
    {"average", "Average of 5 readings", machine::ReadingKind::kAverage},
};

}  // namespace

std::string ReadingTopic(std::string_view topic, machine::ReadingKind kind) {
  return std::string(topic) + (kind == machine::ReadingKind::kAverage ? "/average" : "/reading");
}

std::string StatusTopic(std::string_view topic) { return std::string(topic) + "/status"; }

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (const char c : utf8) AppendEscaped(out, c);
  return out + "\"";
}

std::string IsoLocalTime(const machine::LocalDateTime& time) {
  const int offset = time.utc_offset_minutes;
  // The sign is kept apart from the size: -30 minutes gives -00:30, while -30 / 60 is 0 and would
  // lose the minus.
  const unsigned magnitude = static_cast<unsigned>(offset < 0 ? -offset : offset);
  char text[40];
  // The remainders hold the fields to their widths, which makes 29 characters for a year from 0
  // up.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03u%c%02u:%02u", time.year % 10000,
                unsigned{time.month} % 100, unsigned{time.day} % 100, unsigned{time.hour} % 100,
                unsigned{time.minute} % 100, unsigned{time.second} % 100, unsigned{time.millisecond} % 1000,
                offset < 0 ? '-' : '+', magnitude / 60 % 100, magnitude % 60);
  return text;
}

std::string ReadingJson(const machine::LocalDateTime& taken, std::string_view text, std::string_view celsius) {
  std::string glyphs;
  // Glyphs are put in before JsonString() escapes. Each byte above 127 is one character here, but
  // may become several bytes of UTF-8, so this step must run just once.
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte > 127) {
      glyphs += machine::GlyphUtf8(byte);
    } else {
      glyphs += c;
    }
  }
  std::string json = "{\"time\":\"" + IsoLocalTime(taken) + "\",\"text\":" + JsonString(glyphs) + ",\"celsius\":";
  // The digits are copied as given, with no detour through a floating-point value that could round
  // them.
  json += IsJsonNumber(celsius) ? std::string(celsius) : std::string("null");
  return json + "}";
}

MqttMessage ReadingMessage(std::string_view topic, const QueuedReading& reading) {
  std::string payload = reading.payload;
  // An object, as ReadingJson makes it: "seq" goes before its closing brace.
  if (payload.size() >= 2 && payload.front() == '{' && payload.back() == '}') {
    // {"a":1} with seq 17 becomes {"a":1,"seq":17}. An empty object is down to "{" after the pop,
    // one character, and so gets no comma. A payload that is no object goes out unchanged.
    payload.pop_back();
    payload += (payload.size() > 1 ? ",\"seq\":" : "\"seq\":") + std::to_string(reading.seq) + "}";
  }
  return {ReadingTopic(topic, reading.kind), std::move(payload), false};
}

std::string DiscoveryId(std::string_view topic) {
  const auto plain = [](char c) { return IsLetter(c) || IsDigit(c) || c == '-'; };
  const bool simple = std::all_of(topic.begin(), topic.end(), [&](char c) { return plain(c) || c == '/'; });
  // A topic with _ in it is not simple, so each _ after the prefix stands for a slash. The other
  // form starts with "teplota-", so the two cannot give the same id.
  if (simple) {
    std::string id = "teplota_";
    for (const char c : topic) id += c == '/' ? '_' : c;
    return id;
  }
  // Each character by a code no other starts like: a letter, a digit or -
  // as itself, / as __, any other as _ and two lower-case hex digits.
  std::string id = "teplota-";
  for (const char c : topic) {
    if (plain(c)) {
      id += c;
    } else if (c == '/') {
      id += "__";
    } else {
      // Goes byte by byte: a degree sign in UTF-8 becomes _c2_b0. The buffer holds just _, two
      // digits and the ending zero, so the value must be unsigned: a negative char would print as
      // eight digits.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "_%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      id += escaped;
    }
  }
  return id;
}

std::vector<MqttMessage> DiscoveryConfigs(std::string_view topic, std::string_view version,
                                          std::string_view prefix) {
  if (prefix.empty()) return {};
  const std::string id = DiscoveryId(topic);
  // Home Assistant's entity ids are lower-case letters, digits and _.
  std::string entity = id;
  // This can make two ids alike (Lab and lab), so the result serves just as the suggested entity
  // id; unique_id keeps the id as it was.
  for (char& c : entity) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  // Both sensors carry the same identifiers, by which Home Assistant groups them under one device.
  const std::string device = "{\"identifiers\":[" + JsonString(id) + "],\"name\":" +
                             JsonString("teplota " + std::string(topic)) + ",\"model\":\"teplota\",\"sw_version\":" +
                             JsonString(version) + "}";
  const std::string origin = "{\"name\":\"teplota\",\"sw_version\":" + JsonString(version) + "}";
  std::vector<MqttMessage> configs;
  for (const Sensor& sensor : kSensors) {
    const std::string unique_id = id + "_" + std::string(sensor.object);
    std::string config = "{\"name\":" + JsonString(sensor.name);
    config += ",\"unique_id\":" + JsonString(unique_id);
    config += ",\"default_entity_id\":" + JsonString("sensor." + entity + "_" + std::string(sensor.object));
    config += ",\"state_topic\":" + JsonString(ReadingTopic(topic, sensor.kind));
    config += ",\"value_template\":\"{{ value_json.celsius }}\"";
    config += ",\"device_class\":\"temperature\"";
    config += ",\"unit_of_measurement\":\"\u00B0C\"";
    config += ",\"state_class\":\"measurement\"";
    config += ",\"availability_topic\":" + JsonString(StatusTopic(topic));
    // These two words must stay equal to kOnline and kOffline, or Home Assistant would not
    // understand the status topic.
    config += ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"";
    config += ",\"device\":" + device;
    config += ",\"origin\":" + origin + "}";
    // Retained, so that a Home Assistant started later still finds the sensors.
    configs.push_back(
        {std::string(prefix) + "/sensor/" + id + "/" + std::string(sensor.object) + "/config", std::move(config), true});
  }
  return configs;
}

}  // namespace host
