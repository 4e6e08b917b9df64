#pragma once
// The byte stream to the broker: a TCP connection, with TLS over it for
// mqtts. Opening it looks the name up, connects and makes TLS's handshake,
// which may all wait: it is for the connector's thread. Once open, its
// reads and writes never wait; the owner polls fd().
//
// TLS checks the broker's certificate against the CA given (else the
// system's) and against the name (or address) the broker was asked for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "host/base/host_error.h"
#include "host/base/unique_fd.h"
#include "host/mqtt/mqtt_settings.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace host {

class MqttTransport {
 public:
  // Connecting to one address, and TLS's handshake, are given up on after this.
  static constexpr std::chrono::seconds kOpenLimit{10};

  static Result<std::unique_ptr<MqttTransport>> Open(const MqttSettings& settings);
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  int fd() const { return fd_.get(); }
  bool tls() const { return ssl_ != nullptr; }

  // What a read or write came to.
  struct Io {
    enum class State : std::uint8_t { kDone, kWouldBlock, kClosed, kFailed };
    Io(State state_, std::size_t bytes_ = 0, std::string failure_ = {})
        : state(state_), bytes(bytes_), failure(std::move(failure_)) {}
    State state = State::kDone;
    std::size_t bytes = 0;  // kDone: how many
    std::string failure;    // kFailed: why
  };
  // Reads what has come, as much as `into` holds. Over TLS it also takes
  // what OpenSSL has read ahead already.
  Io Read(std::span<std::uint8_t> into);
  // TLS has read bytes ahead that Read() has not given yet (poll does not
  // see them).
  bool pending() const;
  // Writes as much of `bytes` as the socket takes now.
  Io Write(std::span<const std::uint8_t> bytes);

 private:
  MqttTransport() = default;
  // The outcome of a TLS call that did not succeed: `result` is its return.
  Io TlsOutcome(int result);

  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context_{nullptr, nullptr};
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_{nullptr, nullptr};
};

}  // namespace host
