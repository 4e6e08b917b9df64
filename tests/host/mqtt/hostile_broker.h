#pragma once
// A broker of the test's own on 127.0.0.1 that answers each connection as
// its script says: an MQTT 5 CONNACK and then a flood of what a broker must
// never send a publisher, or bytes that are not MQTT at all, or an MQTT
// 3.1.1 broker that refuses MQTT 5 and acknowledges every PUBLISH. It
// counts what it got and what it could send; every loop is bounded.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/held_tcp_port.h"

namespace mqtttest {

class HostileBroker {
 public:
  enum class Script {
    kPublishFlood,        // CONNACK, then QoS 2 PUBLISH packets it never releases
    kHugeLength,          // CONNACK, then a PUBACK that claims 268 MB, then zeros
    kRandomBytes,         // bytes that are no MQTT instead of a CONNACK
    kTlsAlert,            // a TLS alert, as a TLS port answers a plain CONNECT
    kMqtt311Only,         // refuses an MQTT 5 CONNECT; takes 3.1.1 and acknowledges
  };
  // What a flood sends at most, in bytes.
  static constexpr std::size_t kFloodBytes = 64 << 20;

  explicit HostileBroker(Script script) : script_(script), listener_(port_.Listen()) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileBroker() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  HostileBroker(const HostileBroker&) = delete;
  HostileBroker& operator=(const HostileBroker&) = delete;

  int port() const { return port_.port(); }
  // Connections taken, and the bytes of floods the client's side took in.
  int connections() const { return connections_; }
  std::size_t flood_sent() const { return flood_sent_; }
  // The protocol levels of the CONNECTs, and the PUBLISH payloads acknowledged (3.1.1 script).
  std::vector<int> levels() const {
    const std::lock_guard lock(lock_);
    return levels_;
  }
  std::vector<std::string> published() const {
    const std::lock_guard lock(lock_);
    return published_;
  }

 private:
  // Reads one packet (bounded wait); false when the connection ended or nothing came.
  bool ReadPacket(int fd, std::uint8_t& type, std::vector<std::uint8_t>& body) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::uint8_t> header;
    const auto read_byte = [&](std::uint8_t& byte) {
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        return ::recv(fd, &byte, 1, 0) == 1;
      }
      return false;
    };
    if (!read_byte(type)) return false;
    std::size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      std::uint8_t byte = 0;
      if (!read_byte(byte)) return false;
      length |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    body.assign(length, 0);
    for (std::size_t got = 0; got < length;) {
      std::uint8_t byte = 0;
      if (!read_byte(byte)) return false;
      body[got++] = byte;
    }
    return true;
  }
  // Sends `bytes` again and again up to kFloodBytes or until the client goes.
  void Flood(int fd, const std::vector<std::uint8_t>& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && flood_sent_ < kFloodBytes && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (sent <= 0) return;
      flood_sent_ += static_cast<std::size_t>(sent);
    }
  }
  static void Send(int fd, const std::vector<std::uint8_t>& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Answer(int fd) {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> body;
    if (!ReadPacket(fd, type, body) || type != 0x10 || body.size() < 7) return;
    const int level = body[6];  // after the protocol name "MQTT"
    {
      const std::lock_guard lock(lock_);
      levels_.push_back(level);
    }
    const std::vector<std::uint8_t> connack5 = {0x20, 0x03, 0x00, 0x00, 0x00};
    switch (script_) {
      case Script::kPublishFlood: {
        Send(fd, connack5);
        // PUBLISH QoS 2, topic "x", packet id 1, no properties, 100 bytes of payload.
        std::vector<std::uint8_t> publish = {0x34, 106, 0x00, 0x01, 'x', 0x00, 0x01, 0x00};
        publish.resize(108, 'p');
        std::vector<std::uint8_t> many;
        for (int i = 0; i < 600; ++i) many.insert(many.end(), publish.begin(), publish.end());
        Flood(fd, many);
        break;
      }
      case Script::kHugeLength: {
        Send(fd, connack5);
        Send(fd, {0x40, 0xFF, 0xFF, 0xFF, 0x7F});
        Flood(fd, std::vector<std::uint8_t>(64 << 10, 0));
        break;
      }
      case Script::kRandomBytes:
        Send(fd, {0xbe, 0xef, 0x13, 0x37, 0x42, 0x99, 0x01, 0xfe});
        break;
      case Script::kTlsAlert:
        Send(fd, {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x32});
        break;
      case Script::kMqtt311Only: {
        if (level != 4) {
          Send(fd, {0x20, 0x02, 0x00, 0x01});  // unacceptable protocol version
          break;
        }
        Send(fd, {0x20, 0x02, 0x00, 0x00});
        while (!stop_ && ReadPacket(fd, type, body)) {
          if ((type & 0xF0) != 0x30 || body.size() < 2) continue;
          const std::size_t topic = static_cast<std::size_t>(body[0] << 8 | body[1]);
          if (body.size() < 2 + topic + 2) break;
          const std::uint8_t* id = body.data() + 2 + topic;
          {
            const std::lock_guard lock(lock_);
            published_.emplace_back(body.begin() + static_cast<long>(2 + topic + 2), body.end());
          }
          Send(fd, {0x40, 0x02, id[0], id[1]});
        }
        break;
      }
    }
    // Holds the connection until the client ends it (or the test does).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char scrap[4096];
      if (::recv(fd, scrap, sizeof scrap, 0) <= 0) break;
    }
  }
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      Answer(fd);
      ::close(fd);
    }
  }

  const Script script_;
  testsupport::HeldTcpPort port_{testsupport::HeldTcpPort::Use::kServed};
  const int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> flood_sent_{0};
  mutable std::mutex lock_;
  std::vector<int> levels_;
  std::vector<std::string> published_;
  std::thread thread_;
};

}  // namespace mqtttest
