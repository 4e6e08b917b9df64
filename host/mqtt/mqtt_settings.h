#pragma once
// Where the readings are published, as the environment says:
//
//   TEPLOTA_MQTT=mqtt://[USER@]HOST[:PORT]/TOPIC     port 1883 by default
//   TEPLOTA_MQTT=mqtts://[USER@]HOST[:PORT]/TOPIC    TLS, port 8883 by default
//   TEPLOTA_MQTT_CA=FILE              mqtts only: the CA to trust, else the system's
//   TEPLOTA_MQTT_PASSWORD_FILE=FILE   the password, its first line; only its owner may read it
//   TEPLOTA_MQTT_QUEUE_LIMIT=SIZE     the on-disk queue's size (bytes, or with K, M, G), 64M by default
//   TEPLOTA_MQTT_DISCOVERY=PREFIX     Home Assistant's discovery prefix, homeassistant by default;
//                                     none: no discovery configs
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets. The
// values come from outside the program and are taken strictly; one that is
// malformed is refused with what is wrong, naming the variable. The
// password never goes into the address, a message or a log.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/host_error.h"

namespace host {

inline constexpr std::uint16_t kMqttPort = 1883;
inline constexpr std::uint16_t kMqttTlsPort = 8883;
inline constexpr std::uint64_t kDefaultQueueLimit = 64ull << 20;
// Room for the queue's header and a few messages at least.
inline constexpr std::uint64_t kMinQueueLimit = 16ull << 10;
inline constexpr std::size_t kMaxTopic = 1024;

// The broker and topic that TEPLOTA_MQTT names.
struct MqttAddress {
  bool tls = false;
  std::string user;  // empty: none
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string topic;
  friend bool operator==(const MqttAddress&, const MqttAddress&) = default;
};

struct MqttSettings {
  MqttAddress address;
  std::string ca_file;   // empty: the system's CAs
  std::string password;  // empty: none
  std::uint64_t queue_limit = kDefaultQueueLimit;
  std::string discovery_prefix = "homeassistant";  // empty: no discovery configs
};

// A name in, the value or nullopt out (the process's environment, or a test's).
using SettingLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The settings; nullopt when TEPLOTA_MQTT is unset or empty (the other
// variables are then not looked at). The password file is read here.
Result<std::optional<MqttSettings>> ParseMqttSettings(const SettingLookup& lookup);

// One value each, the message saying what is wrong with it (without the variable's name).
Result<MqttAddress> ParseMqttAddress(std::string_view text);
Result<std::uint64_t> ParseQueueLimit(std::string_view text);
// A topic prefix, or "none" for none (empty).
Result<std::string> ParseDiscoveryPrefix(std::string_view text);
// The first line of the file, which only its owner may read or write (or,
// by its ACL, the user the program runs as besides).
Result<std::string> ReadPasswordFile(const std::string& path);

// "mqtts://logger@[::1]:8883/lab/t1": the address as users write it.
std::string DescribeMqttAddress(const MqttAddress& address);

}  // namespace host
