/*
 * Turns a host and port into a connected, non-blocking TCP socket. ResolveTcp yields the endpoints
 * that a TcpConnector walks: Step starts or polls the attempt on the current one, Begin opens its
 * socket, and Failed moves on to the next. pending_ holds the socket while its connect is in
 * progress; when it is empty, Step begins afresh.
 */
#include "host/lines/net/tcp_connector.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

// Keepalive probes after 10 s of silence, every 5 s, three unanswered end
// it; data the server leaves unacknowledged for 20 s ends it too.
constexpr int kKeepIdleSeconds = 10;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 20000;

void Tune(int fd) {
  const int on = 1;
  // Best effort: a socket without them still carries the line.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// Starts over when a signal interrupts the poll; on a timeout both the result and revents are 0.
int PollFor(int fd, short events, std::chrono::milliseconds wait, short& revents) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  revents = entry.revents;
  return ready;
}

}  // namespace

Result<std::vector<TcpEndpoint>> ResolveTcp(const NetworkAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port is a number already checked; a literal address is never looked up.
  hints.ai_flags = AI_NUMERICSERV;
  const std::string port = std::to_string(address.port);
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    std::string reason = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    return Error{ErrorKind::kNotFound,
                 "cannot connect to " + DescribeNetworkAddress(address) + ": cannot find the host: " + reason};
  }
  std::vector<TcpEndpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Skipped rather than cut short: the memcpy below must stay within sockaddr_storage.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TcpEndpoint endpoint;
    std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = entry->ai_addrlen;
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  // Begin indexes the list without a check, so an empty one must not leave here.
  if (endpoints.empty()) {
    return Error{ErrorKind::kNotFound, "cannot connect to " + DescribeNetworkAddress(address) + ": the host has no address"};
  }
  return endpoints;
}

TcpConnector::TcpConnector(std::string what, std::vector<TcpEndpoint> endpoints, std::chrono::milliseconds timeout,
                           SteadyNow now)
    : what_(std::move(what)), endpoints_(std::move(endpoints)), timeout_(timeout), now_(std::move(now)) {}

// Begin and Failed call each other, but index_ grows each time, so the recursion ends with the
// list. With two endpoints, the first failure makes index_ 1 and begins the second; if that fails
// too, index_ goes back to 0 and the caller gets the second error only.
std::optional<Result<UniqueFd>> TcpConnector::Failed(int error) {
  pending_ = UniqueFd();
  if (++index_ < endpoints_.size()) return Begin();
  index_ = 0;
  return Result<UniqueFd>(ErrorFromErrno("cannot connect to", what_, error));
}

std::optional<Result<UniqueFd>> TcpConnector::Begin() {
  const TcpEndpoint& endpoint = endpoints_[index_];
  UniqueFd fd(::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return Failed(errno);
  Tune(fd.get());
  // Taken anew for each endpoint, so a slow address does not use up the time of the next.
  started_ = now_();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) {
    index_ = 0;
    return Result<UniqueFd>(std::move(fd));
  }
  // EINTR counts as under way too: an interrupted connect goes on in the background, and Step
  // learns its outcome.
  if (errno != EINPROGRESS && errno != EINTR) return Failed(errno);
  pending_ = std::move(fd);
  return std::nullopt;
}

std::optional<Result<UniqueFd>> TcpConnector::Step(std::chrono::milliseconds wait) {
  if (pending_.get() < 0) {
    if (auto settled = Begin()) return settled;
  }
  // Negative once the limit has passed; the clamp to zero below matters because poll takes a
  // negative timeout as no limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started_ + timeout_ - now_());
  short revents = 0;
  const int ready = PollFor(pending_.get(), POLLOUT, std::max(std::chrono::milliseconds(0), std::min(wait, left)), revents);
  if (ready <= 0) {
    if (now_() >= started_ + timeout_) return Failed(ETIMEDOUT);
    return std::nullopt;
  }
  // A socket also becomes writable when its connect fails; SO_ERROR tells which of the two
  // happened.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(pending_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return Failed(error);
  index_ = 0;
  UniqueFd connected = std::move(pending_);
  return Result<UniqueFd>(std::move(connected));
}

Result<UniqueFd> TcpConnector::Connect() {
  for (;;) {
    if (auto result = Step(timeout_)) return std::move(*result);
  }
}

// Only POLLRDHUP is asked for, so arriving data does not end the wait; poll reports POLLHUP and
// POLLERR unasked. A failed poll counts as not hung up.
bool PeerHungUp(int socket, std::chrono::milliseconds wait) {
  short revents = 0;
  if (PollFor(socket, POLLRDHUP, wait, revents) < 0) return false;
  return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace host
