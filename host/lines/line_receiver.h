#pragma once
// The receive path of one bridged UART: characters come from the host
// device only as far as the UART can take them now, at the pace the line
// allows (ReceivePace); the kernel's buffer holds the rest. Each one goes to
// the UART on the program's thread, so the driver's interrupt handler runs
// there at once.
//
// While the UART's received-data interrupt can reach the processor, a
// character goes on only once the one before was read, so the stand-in
// itself never loses one, and at most kBudget go on between two idle waits
// of the program: it idles only once it has taken everything (its loop
// polls the keyboard far more often than its 128-byte queue holds
// characters), so a backlog reaches it as fast as it takes it and never
// overflows the queue. Before that, the UART receives whether or not
// anyone reads it, a character time apart, and overruns as the chip does.
//
// A steady stream is read once a kCoalesce, several readings at a time;
// after a quiet spell the first character is read as soon as it comes, and
// a reading that came alone, whole, is the only read it takes: the line is
// watched again at once.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/loop/event_loop.h"
#include "host/lines/receive_pace.h"
#include "host/lines/device/line_device.h"
#include "machine/uart8250.h"

namespace host {

class LineReceiver {
 public:
  // Characters handed on between two idle waits of the program.
  static constexpr std::size_t kBudget = 64;
  // Characters read from the device at once.
  static constexpr std::size_t kChunk = 256;
  // How long a steady stream waits in the kernel between two reads: a frame
  // of the screen, far less than the kernel holds.
  static constexpr std::chrono::milliseconds kCoalesce{8};
  // Characters the pace lets go together when it holds the line back.
  static constexpr std::size_t kBatch = 8;
  // Reads of nothing but a network line's protocol in one round.
  static constexpr int kProtocolReads = 16;

  LineReceiver(machine::Uart8250& uart, PacerSettings pacing);

  // Whether the UART's received-data interrupt can now reach the processor;
  // without one it always can.
  void WatchReceivePath(std::function<bool()> live) { receive_path_live_ = std::move(live); }

  // What the receive path waits for: the device's descriptor becoming
  // readable, or a time to read or hand on again; nothing while the program
  // must first read the receiver or idle.
  LoopInterest Interest(int descriptor, LoopClock::time_point now) const;

  // Reads the device as far as the UART and the pace take characters now and
  // hands them on. False when the device has gone.
  [[nodiscard]] bool Receive(LineDevice& device, LoopClock::time_point now);
  // Hands on what was read and is still held, as far as the UART takes it.
  void DeliverHeld(LoopClock::time_point now);

  // The program idles: it has taken everything handed on.
  void ProgramIdles() { budget_ = kBudget; }
  // The device is gone or back: whatever the kernel held of it is not the
  // stream's any more.
  void DeviceChanged();

  std::uint64_t delivered() const { return delivered_; }
  // Read from the device and not yet handed on.
  std::size_t held() const { return held_.size() - held_at_; }

 private:
  struct Received {
    std::uint8_t byte;
    bool is_break;
  };

  bool ReceivePathLive() const { return !receive_path_live_ || receive_path_live_(); }
  // Holds the characters read, breaks where the device marked them.
  void Hold(std::span<const std::uint8_t> bytes, const std::vector<std::size_t>& breaks);

  machine::Uart8250& uart_;
  ReceivePace pace_;
  std::function<bool()> receive_path_live_;
  std::vector<Received> held_;
  std::size_t held_at_ = 0;
  std::size_t budget_ = kBudget;
  // The last read took all it asked for: the kernel may hold more.
  bool kernel_may_hold_ = false;
  // Characters came at the last read: the next read waits for more to gather.
  bool streaming_ = false;
  LoopClock::time_point last_read_{};
  LoopClock::time_point last_delivery_{};
  LoopClock::time_point last_look_{};
  LoopClock::time_point look_before_{};
  std::uint64_t delivered_ = 0;
};

}  // namespace host
