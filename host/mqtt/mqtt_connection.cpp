#include "host/mqtt/mqtt_connection.h"

#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace host {

namespace {

std::once_flag library_started;

std::string ConnackReason(int code) {
  switch (code) {
    case 1: return "the broker refused the connection: it does not speak MQTT 3.1.1";
    case 2: return "the broker refused the connection: it does not take the client id";
    case 3: return "the broker refused the connection: it is unavailable";
    case 4: return "the broker refused the connection: bad user name or password";
    case 5: return "the broker refused the connection: not authorised (a user name or password it does not take)";
    default: return "the broker refused the connection (code " + std::to_string(code) + ")";
  }
}

}  // namespace

std::string MosquittoReason(int code, int error_number, std::string_view logged) {
  switch (code) {
    case MOSQ_ERR_ERRNO:
      return error_number != 0 ? std::strerror(error_number) : "the connection failed";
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
      return "the broker broke the protocol";
    default:
      return mosquitto_strerror(code);
  }
}

Result<std::unique_ptr<MqttConnection>> MqttConnection::Start(const MqttSettings& settings,
                                                              const std::string& client_id, const MqttMessage& will,
                                                              Options) {
  std::call_once(library_started, [] { mosquitto_lib_init(); });
  std::unique_ptr<MqttConnection> connection(new MqttConnection());
  connection->client_ = mosquitto_new(client_id.c_str(), true, connection.get());
  if (connection->client_ == nullptr) return ErrorFromErrno("cannot make an MQTT client for", "the broker", errno);
  mosquitto* client = connection->client_;
  mosquitto_connect_callback_set(client, OnConnect);
  mosquitto_disconnect_callback_set(client, OnDisconnect);
  mosquitto_publish_callback_set(client, OnPublish);
  mosquitto_log_callback_set(client, OnLog);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, kInFlight);
  const auto failed = [&](int code) {
    return Error{ErrorKind::kSystem, MosquittoReason(code, errno, connection->last_error_)};
  };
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
  const int code = mosquitto_connect_async(client, address.host.c_str(), address.port, kKeepAliveSeconds);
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

void MqttConnection::Fail(int code) {
  if (failure_.empty()) {
    failure_ = MosquittoReason(code, errno, last_error_);
    if (code == MOSQ_ERR_CONN_LOST && !accepted_) failure_ += " before accepting it (a TLS port is for mqtts://)";
  }
  ended_ = true;
}

void MqttConnection::Service(short revents) {
  if (ended()) return;
  if (revents & (POLLIN | POLLERR | POLLHUP)) {
    errno = 0;
    const int code = mosquitto_loop_read(client_, 1);
    if (code != MOSQ_ERR_SUCCESS) Fail(code);
  }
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
  const int code = mosquitto_publish(client_, &id, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                     message.payload.data(), 1, message.retain);
  if (code != MOSQ_ERR_SUCCESS) {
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

void MqttConnection::Disconnect() {
  if (ended()) return;
  mosquitto_disconnect(client_);
  // The DISCONNECT goes out at once where the socket takes it.
  mosquitto_loop_write(client_, 1);
  ended_ = true;
}

void MqttConnection::OnConnect(mosquitto*, void* self, int code) {
  auto* connection = static_cast<MqttConnection*>(self);
  if (code == 0) {
    connection->accepted_ = true;
    return;
  }
  if (connection->failure_.empty()) connection->failure_ = ConnackReason(code);
  connection->ended_ = true;
}

void MqttConnection::OnDisconnect(mosquitto*, void* self, int code) {
  auto* connection = static_cast<MqttConnection*>(self);
  if (connection->failure_.empty() && code != 0) {
    connection->failure_ = MosquittoReason(code, errno, connection->last_error_);
  }
  connection->ended_ = true;
}

void MqttConnection::OnPublish(mosquitto*, void* self, int id) {
  static_cast<MqttConnection*>(self)->acknowledged_.push_back(id);
}

void MqttConnection::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<MqttConnection*>(self)->last_error_ = text;
}

}  // namespace host
