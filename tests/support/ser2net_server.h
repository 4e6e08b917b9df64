#pragma once
// A real serial device server for tests: ser2net on 127.0.0.1, each of its
// ports a TCP port held for it (HeldTcpPort) or one the test holds, serving
// a device path (a pty the test plays the device on), with a configuration
// file in a folder of its own. It can be stopped and started again on the
// same ports, which stay held meanwhile; it is stopped at the end.

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/held_tcp_port.h"

namespace testsupport {

class Ser2netServer {
 public:
  struct Line {
    bool rfc2217 = true;               // Telnet with the COM port option; else raw TCP
    std::string device;                // the path ser2net opens on each connection
    std::string settings = "9600n81";  // what it opens the device at
    // A served port the test holds (HeldTcpPort::Use::kServed); 0: the
    // server holds one of its own.
    int port = 0;
  };

  // Starts ser2net and waits until every port listens. The devices are
  // locked (flock) while the server lives, as a device server's own would
  // be: another program on this machine that opens a pty by its number
  // (one whose own pty went away) is kept from reading this one. Throws
  // std::runtime_error with ser2net's own output if it does not come up.
  explicit Ser2netServer(std::vector<Line> lines);
  ~Ser2netServer();
  Ser2netServer(const Ser2netServer&) = delete;
  Ser2netServer& operator=(const Ser2netServer&) = delete;

  // The TCP port of line i, and the address a client names it by:
  // "rfc2217://127.0.0.1:PORT" or "socket://127.0.0.1:PORT".
  int port(std::size_t i) const { return ports_.at(i); }
  std::string Url(std::size_t i) const;

  // Ends the server (its connections with it) and waits until it is gone.
  void Stop();
  // Starts it again with the same configuration and ports.
  void Start();

  // What ser2net wrote on its standard output and error, and who else
  // holds its devices open.
  std::string Log() const;

 private:
  std::vector<Line> lines_;
  std::vector<HeldTcpPort> held_;
  std::vector<int> ports_;
  std::vector<int> locks_;  // descriptors of the devices, flock'ed
  std::string directory_;
  pid_t pid_ = -1;
};

// The processes other than this one and the server that hold `path` open,
// one "PID COMMAND" line each: who else may be reading a test's device.
std::string OtherHolders(const std::string& path);

// Whether something listens on TCP port `port` of 127.0.0.1.
bool ListensOnLoopback(int port);

}  // namespace testsupport
