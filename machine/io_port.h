#pragma once
#include <cstdint>

namespace machine {

// An address on the PC's I/O bus.
using IoPort = std::uint16_t;

// A device that answers reads and writes on a range of I/O addresses.
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint8_t ReadPort(IoPort port) = 0;
  virtual void WritePort(IoPort port, std::uint8_t value) = 0;
};

}  // namespace machine
