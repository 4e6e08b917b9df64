/*
 * Reserves a loopback port by binding a socket to it and keeping that socket open without
 * listening. The constructor lets the kernel choose the port and notes its number; Listen then
 * binds a second socket to the same number. Both sockets need SO_REUSEADDR for that, so Listen
 * works only on a port held as kServed.
 */
#include "tests/support/held_tcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

namespace {

[[noreturn]] void Fail(const char* what, int error) {
  throw std::runtime_error(std::string(what) + ": " + std::system_category().message(error));
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A TCP socket, sharing its port with servers when `shared`.
int NewSocket(bool shared) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket", errno);
  const int on = 1;
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    // close may overwrite errno, so the error is saved first.
    const int error = errno;
    ::close(fd);
    Fail("SO_REUSEADDR", error);
  }
  return fd;
}

}  // namespace

HeldTcpPort::HeldTcpPort(Use use) : fd_(NewSocket(use == Use::kServed)) {
  // Port 0 asks the kernel for a free port; getsockname then writes the chosen number into the
  // same structure.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd_);
    Fail("bind", error);
  }
  port_ = ntohs(address.sin_port);
}

HeldTcpPort::~HeldTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets -1, so its destructor does not close the descriptor the new object
// now owns.
HeldTcpPort::HeldTcpPort(HeldTcpPort&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

int HeldTcpPort::Listen(int backlog) const {
  const int fd = NewSocket(true);
  const sockaddr_in address = Loopback(port_);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    const int error = errno;
    ::close(fd);
    Fail(("listen on port " + std::to_string(port_)).c_str(), error);
  }
  return fd;
}

}  // namespace testsupport
