#pragma once
// The machine's idle wait on the host: the program's thread sleeps in
// ppoll until the machine's event count moves or the limit passes. Waking
// costs an event only while somebody waits, and only the first event of a
// wait: the rest of a burst of interrupts finds nobody to wake.
//
// The serial lines' descriptors are in the same wait: bytes that come while
// the program idles are handed to the UART, and the driver's handler run, on
// the program's own thread, so a reading wakes one thread instead of a
// device thread and then this one. While the program is busy the device
// threads deliver.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/base/wake_event.h"
#include "host/lines/serial_bridge.h"
#include "host/lines/serial_config.h"
#include "machine/idle_waiter.h"
#include "machine/machine.h"

namespace host {

class IdleWait final : public machine::IdleWaiter {
 public:
  // Without a wake-up descriptor (none could be made) a wait lasts at most this long.
  static constexpr std::uint32_t kUnwokenLimitMs = 10;

  explicit IdleWait(const machine::Machine& machine) : machine_(machine) {}

  // False when the wake-up descriptor could not be made; error_number() says why.
  bool valid() const { return wake_.valid(); }
  int error_number() const { return wake_.error_number(); }

  // The lines to wait on while the program idles; set before it runs, and
  // they outlive every wait.
  void WaitOnLines(const std::vector<SerialBridge*>& lines);

  void WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) override;
  void EventHappened() override;
  std::uint64_t NowMs() const override;

 private:
  const machine::Machine& machine_;
  // Signalled by each wake while somebody waits; a wake that comes between
  // the look at the count and the sleep makes the sleep return at once.
  WakeEvent wake_;
  std::atomic<bool> waiting_{false};
  std::array<SerialBridge*, kSerialPortCount> lines_{};
};

}  // namespace host
