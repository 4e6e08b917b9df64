/*
 * Routes each port access to the device whose address range covers it. Attach hands back a
 * Registration that owns the range: destroying it or moving another into it detaches the range, so
 * the bus must outlive its registrations. A read that no device claims gives kFloatingBus, and
 * such a write is dropped.
 */
#include "machine/port_bus.h"

#include <algorithm>
#include <utility>

namespace machine {

PortBus::Registration::Registration(Registration&& other) noexcept
    : bus_(std::exchange(other.bus_, nullptr)), id_(other.id_) {}

PortBus::Registration& PortBus::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (bus_ != nullptr) bus_->Detach(id_);
    bus_ = std::exchange(other.bus_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

PortBus::Registration::~Registration() {
  if (bus_ != nullptr) bus_->Detach(id_);
}

PortBus::Registration PortBus::Attach(IoPort first, IoPort last, PortDevice& device) {
  const int id = next_id_++;
  ranges_.push_back({first, last, &device, id});
  return Registration(this, id);
}

void PortBus::Detach(int id) {
  std::erase_if(ranges_, [id](const Range& r) { return r.id == id; });
}

PortDevice* PortBus::DeviceAt(IoPort port) const {
  // Newest first: the device attached last answers an address claimed twice.
  for (auto r = ranges_.rbegin(); r != ranges_.rend(); ++r) {
    if (port >= r->first && port <= r->last) return r->device;
  }
  return nullptr;
}

std::uint8_t PortBus::In(IoPort port) const {
  PortDevice* device = DeviceAt(port);
  return device != nullptr ? device->ReadPort(port) : kFloatingBus;
}

void PortBus::Out(IoPort port, std::uint8_t value) {
  if (PortDevice* device = DeviceAt(port)) device->WritePort(port, value);
}

// The low byte goes first, and each half finds its own device: 0x1234 written to port 0x20 sends
// 0x34 to 0x20, then 0x12 to 0x21.
void PortBus::OutWord(IoPort port, std::uint16_t value) {
  Out(port, static_cast<std::uint8_t>(value & 0xFF));
  Out(static_cast<IoPort>(port + 1), static_cast<std::uint8_t>(value >> 8));
}

}  // namespace machine
