#include "host/mqtt/mqtt_connection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace host {

namespace {

std::once_flag library_started;

// The reason codes of MQTT 3.1.1's CONNACK.
std::string ConnackReason(int code) {
  switch (code) {
    case 1: return "the broker refused the connection: it does not speak MQTT 3.1.1";
    case 2: return "the broker refused the connection: it does not take the client id";
    case 3: return "the broker refused the connection: it is unavailable";
    case 4: return "the broker refused the connection: bad user name or password";
    case 5: return "the broker refused the connection: not authorised (a user name or password it does not take)";
    default: return "the broker's answer is not MQTT (a CONNACK with the unknown code " + std::to_string(code) +
                    "): is an MQTT broker on that port?";
  }
}

// Whether an MQTT 5 reason code is one a broker may give.
bool KnownMqtt5Reason(int code) {
  switch (code) {
    case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87: case 0x88:
    case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x90: case 0x91: case 0x93:
    case 0x94: case 0x95: case 0x96: case 0x97: case 0x98: case 0x99: case 0x9A: case 0x9B: case 0x9C:
    case 0x9D: case 0x9E: case 0x9F: case 0xA0: case 0xA1: case 0xA2:
      return true;
    default:
      return false;
  }
}

std::string Mqtt5ConnackReason(int code) {
  switch (code) {
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
      return "the broker refused the connection: not authorised (a user name or password it does not take)";
    default:
      if (!KnownMqtt5Reason(code)) {
        return "the broker's answer is not MQTT (a CONNACK with the unknown code " + std::to_string(code) +
               "): is an MQTT broker on that port?";
      }
      return "the broker refused the connection: " + Mqtt5Reason(code);
  }
}

}  // namespace

std::string Mqtt5Reason(int code) {
  switch (code) {
    case MQTT_RC_UNSPECIFIED: return "unspecified error";
    case MQTT_RC_MALFORMED_PACKET: return "malformed packet";
    case MQTT_RC_PROTOCOL_ERROR: return "protocol error";
    case MQTT_RC_IMPLEMENTATION_SPECIFIC: return "implementation specific error";
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: return "it does not speak this version of MQTT";
    case MQTT_RC_CLIENTID_NOT_VALID: return "it does not take the client id";
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return "bad user name or password";
    case MQTT_RC_NOT_AUTHORIZED: return "not authorised";
    case MQTT_RC_SERVER_UNAVAILABLE: return "it is unavailable";
    case MQTT_RC_SERVER_BUSY: return "it is busy";
    case MQTT_RC_BANNED: return "banned";
    case MQTT_RC_SERVER_SHUTTING_DOWN: return "it is shutting down";
    case MQTT_RC_KEEP_ALIVE_TIMEOUT: return "keep-alive timeout";
    case MQTT_RC_SESSION_TAKEN_OVER: return "another client took the session over";
    case MQTT_RC_TOPIC_NAME_INVALID: return "topic name invalid";
    case MQTT_RC_PACKET_ID_IN_USE: return "packet identifier in use";
    case MQTT_RC_RECEIVE_MAXIMUM_EXCEEDED: return "receive maximum exceeded";
    case MQTT_RC_PACKET_TOO_LARGE: return "packet too large";
    case MQTT_RC_MESSAGE_RATE_TOO_HIGH: return "message rate too high";
    case MQTT_RC_QUOTA_EXCEEDED: return "quota exceeded";
    case MQTT_RC_ADMINISTRATIVE_ACTION: return "administrative action";
    case MQTT_RC_PAYLOAD_FORMAT_INVALID: return "payload format invalid";
    case MQTT_RC_RETAIN_NOT_SUPPORTED: return "retain not supported";
    case MQTT_RC_QOS_NOT_SUPPORTED: return "QoS not supported";
    case MQTT_RC_USE_ANOTHER_SERVER: return "use another server";
    case MQTT_RC_SERVER_MOVED: return "server moved";
    case MQTT_RC_CONNECTION_RATE_EXCEEDED: return "connection rate exceeded";
    case MQTT_RC_MAXIMUM_CONNECT_TIME: return "maximum connect time";
    default: return "reason code " + std::to_string(code);
  }
}

std::string MosquittoReason(int code, int error_number, std::string_view logged) {
  switch (code) {
    case MOSQ_ERR_ERRNO:
      return error_number != 0 ? std::strerror(error_number) : "the connection failed";
    case MOSQ_ERR_NOMEM:
      return "out of memory";
    case MOSQ_ERR_EAI:
      return std::string("the broker's name cannot be looked up: ") + ::gai_strerror(error_number);
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: {
      // OpenSSL's reason is the end of the line the library logged.
      const std::size_t at = logged.rfind("::");
      const std::string_view reason = at == std::string_view::npos ? logged : logged.substr(at + 2);
      return reason.empty() ? std::string("TLS failed") : "TLS: " + std::string(reason);
    }
    case MOSQ_ERR_CONN_LOST:
      return "the broker closed the connection";
    case MOSQ_ERR_KEEPALIVE:
      return "the broker did not answer the keep-alive ping";
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_MALFORMED_PACKET:
      return "the broker broke the protocol";
    default:
      return mosquitto_strerror(code);
  }
}

Result<std::unique_ptr<MqttConnection>> MqttConnection::Start(const MqttSettings& settings,
                                                              const std::string& client_id, const MqttMessage& will,
                                                              Options options) {
  std::call_once(library_started, [] { mosquitto_lib_init(); });
  std::unique_ptr<MqttConnection> connection(new MqttConnection());
  connection->options_ = options;
  connection->tls_ = settings.address.tls;
  connection->client_ = mosquitto_new(client_id.c_str(), true, connection.get());
  if (connection->client_ == nullptr) return ErrorFromErrno("cannot make an MQTT client for", "the broker", errno);
  mosquitto* client = connection->client_;
  mosquitto_connect_v5_callback_set(client, OnConnect);
  mosquitto_disconnect_v5_callback_set(client, OnDisconnect);
  mosquitto_publish_v5_callback_set(client, OnPublish);
  mosquitto_message_v5_callback_set(client, OnMessage);
  mosquitto_log_callback_set(client, OnLog);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, options.mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, kInFlight);
  // A publisher takes no messages; the least the protocol lets it say.
  if (options.mqtt5) mosquitto_int_option(client, MOSQ_OPT_RECEIVE_MAXIMUM, 1);
  const auto failed = [&](int code) { return Error{ErrorKind::kSystem, connection->Reason(code)}; };
  const MqttAddress& address = settings.address;
  if (!address.user.empty()) {
    const int code = mosquitto_username_pw_set(client, address.user.c_str(),
                                               settings.password.empty() ? nullptr : settings.password.c_str());
    if (code != MOSQ_ERR_SUCCESS) return failed(code);
  }
  if (const int code = mosquitto_will_set(client, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                          will.payload.data(), 1, will.retain);
      code != MOSQ_ERR_SUCCESS) {
    return failed(code);
  }
  if (address.tls) {
    int code = MOSQ_ERR_SUCCESS;
    if (settings.ca_file.empty()) {
      // The system's CAs, as any other TLS client of this machine trusts them.
      code = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (code == MOSQ_ERR_SUCCESS) code = mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    } else {
      code = mosquitto_tls_set(client, settings.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (code != MOSQ_ERR_SUCCESS) return failed(code);
  }
  errno = 0;
  int code = MOSQ_ERR_SUCCESS;
  if (options.mqtt5) {
    // The largest packet this side takes, so that a broker keeps to it.
    mosquitto_property* properties = nullptr;
    code = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaximumPacket);
    // This waits for the lookup and the TCP connection; TLS and the
    // broker's answer come through Service().
    if (code == MOSQ_ERR_SUCCESS) {
      code = mosquitto_connect_bind_v5(client, address.host.c_str(), address.port, kKeepAliveSeconds, nullptr,
                                       properties);
    }
    mosquitto_property_free_all(&properties);
  } else {
    code = mosquitto_connect(client, address.host.c_str(), address.port, kKeepAliveSeconds);
  }
  if (code != MOSQ_ERR_SUCCESS) return failed(code);
  return connection;
}

MqttConnection::~MqttConnection() {
  if (client_ != nullptr) mosquitto_destroy(client_);
}

int MqttConnection::fd() const { return ended_ ? -1 : mosquitto_socket(client_); }

bool MqttConnection::ended() const { return fd() < 0; }

const std::string& MqttConnection::failure() const {
  static const std::string closed = "the connection was closed";
  return failure_.empty() ? closed : failure_;
}

bool MqttConnection::wants_write() const { return mosquitto_want_write(client_); }

std::string MqttConnection::Reason(int code) const {
  std::string reason = MosquittoReason(code, errno, last_error_);
  if ((code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE) && verify_result_ != X509_V_OK) {
    // OpenSSL says "certificate verify failed" for a CA not trusted and for
    // a name the certificate is not for alike; its verify result tells. The
    // library checks the name itself, after OpenSSL has taken the chain:
    // its refusal leaves the result unspecified.
    if (verify_result_ == X509_V_ERR_HOSTNAME_MISMATCH || verify_result_ == X509_V_ERR_IP_ADDRESS_MISMATCH ||
        verify_result_ == X509_V_ERR_UNSPECIFIED) {
      return "TLS: the broker's certificate is for another name than the one in TEPLOTA_MQTT";
    }
    reason += std::string(" (") + X509_verify_cert_error_string(verify_result_) + ")";
  }
  if (code == MOSQ_ERR_CONN_LOST && !accepted_ && !tls_) reason += " before accepting it (a TLS port is for mqtts://)";
  return reason;
}

void MqttConnection::Fail(int code) {
  if (failure_.empty()) failure_ = Reason(code);
  ended_ = true;
}

void MqttConnection::Fail(std::string reason) {
  if (failure_.empty()) failure_ = std::move(reason);
  ended_ = true;
}

bool MqttConnection::HandshakeDone() const {
  if (!tls_) return true;
  const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(client_));
  return ssl != nullptr && SSL_is_init_finished(ssl);
}

long MqttConnection::Peek(std::uint8_t* bytes, std::size_t size) {
  if (!tls_) {
    const ssize_t got = ::recv(fd(), bytes, size, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return got;
    // Nothing yet; any other error the library's read will meet and say.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : 0;
  }
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(client_));
  if (ssl == nullptr) return 0;
  const int got = SSL_peek(ssl, bytes, static_cast<int>(size));
  if (got > 0) return got;
  const int error = SSL_get_error(ssl, got);
  ERR_clear_error();
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
}

void MqttConnection::ReadPackets() {
  if (!HandshakeDone()) {
    // TLS's handshake: no packet of the broker's yet.
    errno = 0;
    const int code = mosquitto_loop_read(client_, 1);
    if (code != MOSQ_ERR_SUCCESS) Fail(code);
    return;
  }
  const long got = Peek(unread_.data(), unread_.size());
  if (got < 0) return;  // nothing to read yet
  // Nothing (0): closed, or TLS failed; the library's read says which.
  if (got > 0) {
    const std::string why = inbound_.Look(std::span<const std::uint8_t>(unread_.data(), static_cast<std::size_t>(got)),
                                          accepted_, tls_);
    if (!why.empty()) {
      Fail(why);
      return;
    }
  }
  if (got == static_cast<long>(unread_.size())) {
    // Beyond what was looked at the library would read unchecked.
    Fail("the broker sent more at once than a publisher is ever sent");
    return;
  }
  const int before = packets_read_;
  errno = 0;
  const int code = mosquitto_loop_read(client_, 1);
  inbound_.Read(packets_read_ - before);
  if (publish_seen_) Fail(std::string("the broker sent a message (PUBLISH) to a publisher that subscribes to nothing"));
  if (code != MOSQ_ERR_SUCCESS) Fail(code);
}

void MqttConnection::Service(short revents) {
  if (ended()) return;
  if (revents & (POLLIN | POLLERR | POLLHUP)) ReadPackets();
  if (!ended() && (revents & (POLLERR | POLLHUP))) {
    // The library does not always end a connection whose socket failed
    // during its TLS handshake: the socket's own error says why.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    errno = error;
    Fail(error != 0 ? MOSQ_ERR_ERRNO : MOSQ_ERR_CONN_LOST);
  }
  if (!ended() && (revents & POLLOUT)) {
    errno = 0;
    const int code = mosquitto_loop_write(client_, 1);
    if (code != MOSQ_ERR_SUCCESS) Fail(code);
  }
}

void MqttConnection::Misc() {
  if (ended()) return;
  const int code = mosquitto_loop_misc(client_);
  if (code != MOSQ_ERR_SUCCESS && code != MOSQ_ERR_NO_CONN) Fail(code);
}

Result<int> MqttConnection::Publish(const MqttMessage& message) {
  if (ended()) return Error{ErrorKind::kSystem, failure()};
  int id = 0;
  errno = 0;
  const int code = mosquitto_publish_v5(client_, &id, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                        message.payload.data(), 1, message.retain, nullptr);
  if (code == MOSQ_ERR_OVERSIZE_PACKET) {
    // Larger than the broker said it takes: that message alone is refused.
    return Error{ErrorKind::kUnsupported, Mqtt5Reason(MQTT_RC_PACKET_TOO_LARGE)};
  }
  if (code != MOSQ_ERR_SUCCESS) {
    // What the broker sent before it went (a refusal, say) is taken first.
    const int error_number = errno;
    if (!ended()) ReadPackets();
    errno = error_number;
    Fail(code);
    return Error{ErrorKind::kSystem, failure()};
  }
  return id;
}

std::vector<int> MqttConnection::TakeAcknowledged() {
  std::vector<int> taken;
  taken.swap(acknowledged_);
  return taken;
}

std::vector<MqttConnection::Refusal> MqttConnection::TakeRefused() {
  std::vector<Refusal> taken;
  taken.swap(refused_);
  return taken;
}

void MqttConnection::Disconnect() {
  if (ended()) return;
  mosquitto_disconnect(client_);
  // The DISCONNECT goes out at once where the socket takes it.
  mosquitto_loop_write(client_, 1);
  ended_ = true;
}

// The callbacks run inside the library's C code, which no exception may
// cross: an allocation that fails in one ends the connection instead.

void MqttConnection::OnConnect(mosquitto*, void* self, int code, int, const mosquitto_property*) {
  auto* connection = static_cast<MqttConnection*>(self);
  const int saved = errno;
  try {
    connection->Connected(code);
  } catch (const std::bad_alloc&) {
    connection->ended_ = true;
  }
  errno = saved;
}

void MqttConnection::Connected(int code) {
  if (code == 0) {
    accepted_ = true;
    return;
  }
  if (options_.mqtt5 && code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) refused_mqtt5_ = true;
  if (failure_.empty()) failure_ = options_.mqtt5 ? Mqtt5ConnackReason(code) : ConnackReason(code);
  ended_ = true;
}

void MqttConnection::OnDisconnect(mosquitto*, void* self, int code, const mosquitto_property*) {
  auto* connection = static_cast<MqttConnection*>(self);
  const int saved = errno;
  try {
    if (connection->failure_.empty() && code != 0) {
      // A DISCONNECT of the broker's gives an MQTT 5 reason code; a
      // connection lost gives the library's own.
      connection->failure_ =
          code >= 0x80 ? "the broker ended the connection: " + Mqtt5Reason(code) : connection->Reason(code);
    }
  } catch (const std::bad_alloc&) {
  }
  connection->ended_ = true;
  errno = saved;
}

void MqttConnection::OnPublish(mosquitto*, void* self, int id, int reason, const mosquitto_property*) {
  auto* connection = static_cast<MqttConnection*>(self);
  const int saved = errno;
  // 0x10 (no matching subscribers) is a success too.
  try {
    if (reason >= 0x80) {
      connection->refused_.push_back({id, reason});
    } else {
      connection->acknowledged_.push_back(id);
    }
  } catch (const std::bad_alloc&) {
    // Not taken as acknowledged: sent again on the next connection.
    connection->ended_ = true;
  }
  errno = saved;
}

void MqttConnection::OnMessage(mosquitto*, void* self, const mosquitto_message*, const mosquitto_property*) {
  // Never reached past the look at each packet; should it be, it ends the connection all the same.
  auto* connection = static_cast<MqttConnection*>(self);
  try {
    connection->Fail(std::string("the broker sent a message (PUBLISH) to a publisher that subscribes to nothing"));
  } catch (const std::bad_alloc&) {
    connection->ended_ = true;
  }
}

void MqttConnection::OnLog(mosquitto*, void* self, int level, const char* text) {
  auto* connection = static_cast<MqttConnection*>(self);
  const int saved = errno;
  // The library says so for every packet it has read whole.
  const std::string_view line(text);
  if ((line.rfind("Client ", 0) == 0 && line.find(" received ") != std::string_view::npos) ||
      line.rfind("Received DISCONNECT", 0) == 0) {
    ++connection->packets_read_;
    // Over TLS the look sees one record at a time, and the library may
    // read on into the next: a PUBLISH it got there ends the connection too.
    if (line.find(" received PUBLISH ") != std::string_view::npos) connection->publish_seen_ = true;
  }
  if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) {
    // A TLS error is logged while the TLS session still stands: its verify
    // result is kept for the reason.
    if (const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(connection->client_)); ssl != nullptr) {
      if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK) connection->verify_result_ = verified;
    }
    try {
      connection->last_error_ = text;
    } catch (const std::bad_alloc&) {
      connection->last_error_.clear();
    }
  }
  errno = saved;
}

}  // namespace host
