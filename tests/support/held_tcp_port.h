#pragma once
// A TCP port on 127.0.0.1 that a test holds for as long as the object lives:
// a socket bound to it that never listens. The kernel never hands a held
// port to anyone else (not to a bind to port 0, not as the local end of a
// connection), so tests run in parallel cannot take each other's ports
// between choosing one and using it.
//
// A refusing port is held for itself alone: connections to it are refused,
// and no server can listen on it. A served port is held with SO_REUSEADDR,
// so that a server which binds with it too (ser2net does, and so does
// Listen) can listen on it while it is held, stop, and listen again; while
// no server listens, connections are refused.

namespace testsupport {

class HeldTcpPort {
 public:
  enum class Use { kRefusing, kServed };

  // Throws std::runtime_error with the reason when no port can be had.
  explicit HeldTcpPort(Use use);
  ~HeldTcpPort();
  HeldTcpPort(HeldTcpPort&& other) noexcept;
  HeldTcpPort& operator=(HeldTcpPort&&) = delete;
  HeldTcpPort(const HeldTcpPort&) = delete;
  HeldTcpPort& operator=(const HeldTcpPort&) = delete;

  int port() const { return port_; }

  // A socket listening on a served port, for a server the test plays
  // itself; the caller closes it, and the port stays held. Throws
  // std::runtime_error when it cannot listen.
  int Listen(int backlog = 8) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
