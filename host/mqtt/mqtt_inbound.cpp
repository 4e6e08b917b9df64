#include "host/mqtt/mqtt_inbound.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "host/mqtt/mqtt_packets.h"

namespace host {

namespace {

constexpr int kPublishType = 3;
// The largest header: a byte of type and flags and four of length.
constexpr std::size_t kLongestHeader = 5;

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

}  // namespace

long MqttInbound::Header(std::span<const std::uint8_t> bytes, bool accepted, bool tls) {
  const std::uint8_t first = bytes[0];
  if (!connack_seen_ && !accepted) {
    if (first != kMqttConnack) {
      // A TLS record (an alert, a handshake) begins 15 03 or 16 03.
      if (!tls && (first == 0x15 || first == 0x16) && (bytes.size() < 2 || bytes[1] == 0x03)) {
        why_ = "the server answered in TLS: that port is for mqtts://";
      } else {
        why_ = "the server's answer is not MQTT (it begins " + Hex(bytes.first(std::min<std::size_t>(bytes.size(), 8))) +
               "): is an MQTT broker on that port?";
      }
      return -1;
    }
  } else if (first >> 4 == kPublishType) {
    why_ = "the broker sent a message (PUBLISH) to a publisher that subscribes to nothing";
    return -1;
  } else if (first != kMqttPuback && first != kMqttPingresp && first != kMqttDisconnect) {
    why_ = "the broker sent a packet a publisher never gets (first byte " + Hex(bytes.first(1)) + ")";
    return -1;
  }
  if (const std::optional<MqttFixedHeader> header = ReadFixedHeader(bytes)) {
    const std::uint64_t size = std::uint64_t{header->header} + header->remaining;
    if (size > largest_) {
      why_ = "the broker sent a packet of " + std::to_string(size) + " bytes, more than the " +
             std::to_string(largest_) + " a publisher takes";
      return -1;
    }
    if (first == kMqttConnack) connack_seen_ = true;
    return static_cast<long>(size);
  }
  if (bytes.size() >= kLongestHeader) {
    why_ = "the broker broke the protocol (a packet length of more than four bytes)";
    return -1;
  }
  return 0;
}

std::string MqttInbound::Look(std::span<const std::uint8_t> unread, bool accepted, bool tls) {
  why_.clear();
  whole_ = 0;
  tail_rest_ = 0;
  tail_header_.clear();
  std::size_t at = 0;
  if (rest_ > 0) {
    // The rest of a packet looked at before.
    const std::size_t rest = static_cast<std::size_t>(rest_);
    if (unread.size() < rest) {
      tail_rest_ = rest_ - static_cast<long>(unread.size());
      return {};
    }
    at = rest;
    whole_ = 1;
  } else if (!header_.empty()) {
    // The rest of a header the owner has begun.
    std::array<std::uint8_t, kLongestHeader> header{};
    std::copy(header_.begin(), header_.end(), header.begin());
    const std::size_t added = std::min(unread.size(), kLongestHeader - header_.size());
    std::copy_n(unread.begin(), added, header.begin() + static_cast<long>(header_.size()));
    const std::size_t known = header_.size() + added;
    const long size = Header(std::span<const std::uint8_t>(header.data(), known), accepted, tls);
    if (size < 0) return why_;
    const std::size_t left = size == 0 ? 0 : static_cast<std::size_t>(size) - header_.size();
    if (size == 0 || unread.size() < left) {
      if (size == 0) {
        tail_header_.assign(header.begin(), header.begin() + static_cast<long>(known));
      } else {
        tail_rest_ = static_cast<long>(left - unread.size());
      }
      return {};
    }
    at = left;
    whole_ = 1;
  }
  while (at < unread.size()) {
    const long size = Header(unread.subspan(at), accepted || connack_seen_, tls);
    if (size < 0) return why_;
    const std::size_t left = unread.size() - at;
    if (size == 0) {
      tail_header_.assign(unread.begin() + static_cast<long>(at), unread.end());
      break;
    }
    if (left < static_cast<std::size_t>(size)) {
      tail_rest_ = size - static_cast<long>(left);
      break;
    }
    at += static_cast<std::size_t>(size);
    ++whole_;
  }
  return {};
}

void MqttInbound::Read(int packets) {
  if (packets == whole_) {
    // It read all that came: it stands where what was looked at ends.
    rest_ = tail_rest_;
    header_ = tail_header_;
  } else {
    // Fewer: it stopped at the start of a packet. More: what came meanwhile
    // was read too, whole, and it stands at the start of the next.
    rest_ = 0;
    header_.clear();
  }
}

}  // namespace host
