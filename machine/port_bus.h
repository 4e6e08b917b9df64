#pragma once
// The I/O bus: byte in, byte out and the one 16-bit out, routed to the device
// attached at each address. An address where nothing is attached reads FFh,
// as an empty slot does, and ignores writes. Where ranges overlap, the device
// attached last answers, so a probe can sit in front of the board's devices
// until its registration ends.

#include <cstdint>
#include <vector>

#include "machine/io_port.h"

namespace machine {

class PortBus {
 public:
  // Keeps a device attached; detaches it when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class PortBus;
    Registration(PortBus* bus, int id) : bus_(bus), id_(id) {}
    PortBus* bus_ = nullptr;
    int id_ = 0;
  };

  static constexpr std::uint8_t kFloatingBus = 0xFF;

  // Attach and detach only while no other thread uses the bus.
  [[nodiscard]] Registration Attach(IoPort first, IoPort last, PortDevice& device);

  std::uint8_t In(IoPort port) const;
  void Out(IoPort port, std::uint8_t value);
  // The low byte goes to port, the high byte to port + 1.
  void OutWord(IoPort port, std::uint16_t value);

 private:
  struct Range {
    IoPort first;
    IoPort last;
    PortDevice* device;
    int id;
  };
  PortDevice* DeviceAt(IoPort port) const;
  void Detach(int id);

  std::vector<Range> ranges_;
  int next_id_ = 1;
};

}  // namespace machine
