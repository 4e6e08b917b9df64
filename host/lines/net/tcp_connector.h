#pragma once
// TCP connections to a serial device server: the host's addresses looked
// up, a connect that never blocks (one address after another, each within a
// time limit), and the socket tuned for a serial line: no Nagle delay, and
// keepalive so that a server that went away unseen is noticed.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/lines/net/network_address.h"
#include "host/base/unique_fd.h"
#include "host/lines/device/line_device.h"
#include "host/base/host_error.h"

namespace host {

// Where the network line reads the time: the steady clock, or in a test a
// clock the test moves on by hand.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct TcpEndpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The addresses of address.host, in the resolver's order; the error names
// the address ("cannot connect to socket://nohost:4000: unknown host ...").
Result<std::vector<TcpEndpoint>> ResolveTcp(const NetworkAddress& address);

class TcpConnector {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the address in messages; each endpoint gets `timeout`,
  // measured by `now`.
  TcpConnector(std::string what, std::vector<TcpEndpoint> endpoints, std::chrono::milliseconds timeout,
               SteadyNow now = &Clock::now);

  // Goes on with the attempt, waiting at most `wait` for it: the connected
  // socket, nullopt while the attempt goes on, or the error once every
  // address failed ("cannot connect to ...: Connection refused"). After a
  // result the next call starts a new attempt with the first address.
  std::optional<Result<UniqueFd>> Step(std::chrono::milliseconds wait);

  // Steps until a result; at most every endpoint's timeout (by a clock
  // that moves on by itself).
  Result<UniqueFd> Connect();

 private:
  // Starts on the current endpoint; a result when it settles at once.
  std::optional<Result<UniqueFd>> Begin();
  // The current endpoint failed with `error`: the next one, or the end.
  std::optional<Result<UniqueFd>> Failed(int error);

  std::string what_;
  std::vector<TcpEndpoint> endpoints_;
  std::chrono::milliseconds timeout_;
  SteadyNow now_;
  std::size_t index_ = 0;
  UniqueFd pending_;
  Clock::time_point started_{};
};

// Whether the peer has closed or reset the connection, waiting at most
// `wait` for it; what it sent stays unread.
bool PeerHungUp(int socket, std::chrono::milliseconds wait);

}  // namespace host
