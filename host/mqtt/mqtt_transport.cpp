/*
 * Opens the byte stream to an MQTT broker and moves bytes over it, through plain socket calls or
 * through OpenSSL. Opening resolves the name, tries its addresses until one connects, and for TLS
 * sets up the context, the name check and the handshake on that same socket. From then on a null
 * ssl_ is what sends Read and Write down the plain path. The socket is non-blocking from its
 * creation, so waiting happens in poll while opening, and later calls report kWouldBlock instead.
 * Failed TLS calls are sorted by TlsOutcome, which relies on OpenSSL's error queue having been
 * cleared before the call.
 */
#include "host/mqtt/mqtt_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`: false when the time is up.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew each round, so signals that interrupt poll cannot stretch the
  // deadline. Less than a millisecond left rounds down to 0 and counts as up.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watched{fd, events, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left));
    // Errors and hang-ups wake poll too, so true means only that the descriptor is worth looking
    // at, not that the call will succeed.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the call that follows says what is wrong
  }
}

// error_number counts only for EAI_SYSTEM; the resolver's other codes have texts of their own and
// leave errno without meaning.
std::string LookupReason(int code, int error_number) {
  if (code == EAI_SYSTEM) return std::string("the broker's name cannot be looked up: ") + std::strerror(error_number);
  return std::string("the broker's name cannot be looked up: ") + ::gai_strerror(code);
}

// A TCP connection to one of the addresses the broker's name has, tried in turn.
Result<UniqueFd> ConnectTcp(const MqttAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int code = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); code != 0) {
    return Error{ErrorKind::kSystem, LookupReason(code, errno)};
  }
  // Owns the list from here on, so each return below frees it; `found` is only a view for the
  // loop.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  // Each failed address overwrites this, so the caller gets the reason of the last one tried.
  std::string failure = "the broker's name has no address";
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    UniqueFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol));
    if (!fd) {
      failure = std::strerror(errno);
      continue;
    }
    // A non-blocking connect usually answers EINPROGRESS: the attempt goes on and its end shows as
    // the socket becoming writable.
    if (::connect(fd.get(), at->ai_addr, at->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        failure = std::strerror(errno);
        continue;
      }
      // The limit is counted afresh for each address: a name with three silent addresses can take
      // 30 s here, besides the lookup.
      if (!WaitFor(fd.get(), POLLOUT, Clock::now() + MqttTransport::kOpenLimit)) {
        failure = "no answer from the broker within " + std::to_string(MqttTransport::kOpenLimit.count()) + " s";
        continue;
      }
      // A refused connection makes the socket writable as well; SO_ERROR tells the two apart, 0
      // meaning connected.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        failure = std::strerror(error);
        continue;
      }
    }
    // Each message goes out at once, not after the last one's acknowledgement.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  return Error{ErrorKind::kSystem, failure};
}

// OpenSSL's reason for the last error on this thread's queue, if any.
std::string OpenSslReason() {
  // Empties the queue and keeps the newest code, so a second call straight after returns an empty
  // string.
  unsigned long code = 0;
  while (const unsigned long next = ::ERR_get_error()) code = next;
  if (code == 0) return {};
  const char* reason = ::ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

// inet_pton writes 4 bytes for IPv4 and 16 for IPv6, so an in6_addr has room for either; the
// parsed value itself is not used.
bool IsAddress(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

MqttTransport::~MqttTransport() {
  // No close_notify: the connection's owner has sent DISCONNECT, or the
  // broker is to publish the will.
  ssl_.reset();
}

Result<std::unique_ptr<MqttTransport>> MqttTransport::Open(const MqttSettings& settings) {
  Result<UniqueFd> connected = ConnectTcp(settings.address);
  if (!connected) return connected.error();
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<MqttTransport> transport(new MqttTransport());
  transport->fd_ = std::move(connected).value();
  if (!settings.address.tls) return transport;

  ::ERR_clear_error();
  // The deleter is assigned with the pointer because the member starts out with a null one.
  transport->context_ = {::SSL_CTX_new(::TLS_client_method()), ::SSL_CTX_free};
  SSL_CTX* context = transport->context_.get();
  if (context == nullptr) return Error{ErrorKind::kSystem, "TLS: " + OpenSslReason()};
  ::SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  ::SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // What has come is taken in one read, not a record header at a time.
  ::SSL_CTX_set_read_ahead(context, 1);
  ::SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (settings.ca_file.empty()) {
    // The system's CAs, as any other TLS client of this machine trusts them.
    if (::SSL_CTX_set_default_verify_paths(context) != 1) {
      return Error{ErrorKind::kSystem, "TLS: cannot use the system's CAs: " + OpenSslReason()};
    }
  } else if (::SSL_CTX_load_verify_locations(context, settings.ca_file.c_str(), nullptr) != 1) {
    return Error{ErrorKind::kSystem, "TLS: cannot use the CA in " + settings.ca_file + ": " + OpenSslReason()};
  }
  transport->ssl_ = {::SSL_new(context), ::SSL_free};
  SSL* ssl = transport->ssl_.get();
  // SSL_set_fd leaves the descriptor's ownership with fd_, which must therefore outlive ssl_.
  if (ssl == nullptr || ::SSL_set_fd(ssl, transport->fd_.get()) != 1) {
    return Error{ErrorKind::kSystem, "TLS: " + OpenSslReason()};
  }
  // The certificate must be for the name (or the address) asked for.
  const std::string& host = settings.address.host;
  // An address is matched against the certificate's IP entries, not its DNS names, and server name
  // indication (SNI) allows no literal addresses.
  if (IsAddress(host)) {
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host.c_str());
  } else {
    ::SSL_set1_host(ssl, host.c_str());
    ::SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  // One deadline covers all the handshake's round trips, counted from after the TCP connection.
  const Clock::time_point deadline = Clock::now() + kOpenLimit;
  for (;;) {
    ::ERR_clear_error();
    const int result = ::SSL_connect(ssl);
    if (result == 1) break;
    const int error = ::SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // The wait must be for the direction OpenSSL asks for; a socket is nearly always writable,
      // so polling for the wrong one would spin or stall.
      if (!WaitFor(transport->fd_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Error{ErrorKind::kSystem, "TLS: no answer from the broker within " +
                                             std::to_string(kOpenLimit.count()) + " s"};
      }
      continue;
    }
    const long verified = ::SSL_get_verify_result(ssl);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return Error{ErrorKind::kSystem, "TLS: the broker's certificate is for another name than the one in TEPLOTA_MQTT"};
    }
    // The error queue is still untouched here, so TlsOutcome can ask SSL_get_error about the same
    // result again.
    Io failed = transport->TlsOutcome(result);
    std::string reason = failed.state == Io::State::kClosed ? "the broker closed the connection during TLS's handshake"
                                                             : failed.failure;
    if (verified != X509_V_OK) reason += std::string(" (") + ::X509_verify_cert_error_string(verified) + ")";
    return Error{ErrorKind::kSystem, reason};
  }
  return transport;
}

MqttTransport::Io MqttTransport::TlsOutcome(int result) {
  // errno is saved first because the OpenSSL calls below may change it. SSL_get_error in turn
  // looks at the error queue, so it has to run before OpenSslReason empties that.
  const int saved = errno;
  const int error = ::SSL_get_error(ssl_.get(), result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return {Io::State::kWouldBlock};
    case SSL_ERROR_ZERO_RETURN:
      return {Io::State::kClosed};
    case SSL_ERROR_SYSCALL: {
      const std::string reason = OpenSslReason();
      if (!reason.empty()) return {Io::State::kFailed, 0, "TLS: " + reason};
      // Read and Write set errno to 0 before their call, so a 0 here means that no system call
      // failed and the stream simply ended.
      if (saved == 0 || saved == ECONNRESET) return {Io::State::kClosed};
      return {Io::State::kFailed, 0, std::strerror(saved)};
    }
    default: {
      const std::string reason = OpenSslReason();
      return {Io::State::kFailed, 0, reason.empty() ? std::string("TLS failed") : "TLS: " + reason};
    }
  }
}

MqttTransport::Io MqttTransport::Read(std::span<std::uint8_t> into) {
  if (!ssl_) {
    // `into` needs room for at least one byte: a zero-length recv returns 0, which is read below
    // as the broker closing.
    const ssize_t got = ::recv(fd_.get(), into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) return {Io::State::kDone, static_cast<std::size_t>(got)};
    if (got == 0) return {Io::State::kClosed};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::State::kWouldBlock};
    if (errno == ECONNRESET) return {Io::State::kClosed};
    return {Io::State::kFailed, 0, std::strerror(errno)};
  }
  std::size_t total = 0;
  while (total < into.size()) {
    ::ERR_clear_error();
    errno = 0;
    const int got = ::SSL_read(ssl_.get(), into.data() + total, static_cast<int>(into.size() - total));
    if (got > 0) {
      // With room for 4096 bytes, a record of 1000 and then one of 500 already read ahead give a
      // total of 1500 in one call.
      total += static_cast<std::size_t>(got);
      // More records already read ahead are taken now, without a system call.
      if (::SSL_has_pending(ssl_.get()) == 1) continue;
      break;
    }
    Io outcome = TlsOutcome(got);
    // Bytes already copied must be reported before a kWouldBlock or kClosed, or the caller would
    // never learn of them.
    if (total > 0 && outcome.state != Io::State::kFailed) break;  // the end is seen at the next read
    return outcome;
  }
  return {Io::State::kDone, total};
}

// What is read ahead may be only part of a record, so a Read after true can still come to
// kWouldBlock.
bool MqttTransport::pending() const { return ssl_ && ::SSL_has_pending(ssl_.get()) == 1; }

MqttTransport::Io MqttTransport::Write(std::span<const std::uint8_t> bytes) {
  // SSL_write's 0 would be taken for a failure below, so an empty write is answered here.
  if (bytes.empty()) return {Io::State::kDone, 0};
  if (!ssl_) {
    // Without MSG_NOSIGNAL, writing to a connection the broker has closed would raise SIGPIPE,
    // which by default ends the process; with it the call gives EPIPE.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The count may be short: if 1000 of 4000 bytes went out, the caller still has to send the
    // rest from offset 1000.
    if (sent >= 0) return {Io::State::kDone, static_cast<std::size_t>(sent)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::State::kWouldBlock};
    if (errno == EPIPE || errno == ECONNRESET) return {Io::State::kClosed};
    return {Io::State::kFailed, 0, std::strerror(errno)};
  }
  ::ERR_clear_error();
  errno = 0;
  // After kWouldBlock the caller must offer the same bytes again, since OpenSSL may hold a record
  // already made from them; the buffer may have moved, but its contents must not differ.
  const int sent = ::SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
  if (sent > 0) return {Io::State::kDone, static_cast<std::size_t>(sent)};
  return TlsOutcome(sent);
}

}  // namespace host
