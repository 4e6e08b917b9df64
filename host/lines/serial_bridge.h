#pragma once
// One UART of the stand-in PC bridged to a host line, with a thread of its
// own (the device thread). It reads the line into a host-side buffer and
// hands the bytes to the UART one at a time at the pace the UART's divisor
// and framing give (a short burst back to back allowed). While the UART's
// received-data interrupt can reach the processor it hands each byte on
// only once the program has read the one before, so the stand-in never
// loses a byte; before that the UART receives whether or not anyone reads
// it, and overruns as the chip does.
// It applies what the UART asks of the line (settings, break, DTR and RTS,
// transmitted bytes). A line that vanishes goes quiet; the bridge opens it
// again every so often and, once it is back, puts the same settings on it.
//
// While the program's thread idles it waits on the line itself (the idle
// wait's WatchFromIdleWait and ReturnFromIdleWait), and bytes that come then
// are handed on, their interrupt handler run, on that thread: a reading wakes
// one thread, not two. Otherwise the device thread waits on the line. Either
// way one thread at a time does the line's work, under the delivery lock;
// the interrupt flag stays the only lock the driver knows.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/lines/serial_device.h"
#include "host/lines/serial_pacer.h"
#include "host/base/host_error.h"
#include "host/base/unique_fd.h"
#include "host/base/wake_event.h"
#include "host/lines/serial_ring.h"
#include "machine/uart8250.h"

namespace host {

struct BridgeOptions {
  PacerSettings pacing;
  // How often a vanished line is tried again.
  std::chrono::milliseconds reopen_interval{250};
  // The line as the user knows it ("serial port 1: /dev/ttyUSB0"), and
  // where its vanishing and return are told; nothing is told without one.
  std::string name;
  std::function<void(const std::string& event)> report;
};

// Opens the line again after it vanished.
using DeviceOpener = std::function<Result<std::unique_ptr<LineDevice>>()>;

struct BridgeStatus {
  bool connected = false;         // the line is open
  std::uint64_t delivered = 0;    // characters handed to the UART
  std::size_t buffered = 0;       // characters read from the line, not yet handed on
  std::uint64_t wakeups = 0;      // times the device thread woke from its wait
  std::uint64_t reopen_attempts = 0;  // times a vanished line was tried again
  std::uint64_t reconnects = 0;   // times a vanished line came back
  std::uint64_t transmit_dropped = 0;  // transmitted bytes the full queue refused
  std::string last_problem;       // the latest setting the line refused; empty when none
};

class SerialBridge final : public machine::SerialLine {
  struct CreateKey {
    explicit CreateKey() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReceiveBufferSize = 64 * 1024;
  static constexpr std::size_t kTransmitQueueSize = 4096;

  // Connects to uart, which the program must not be using yet, and takes
  // its present settings and modem outputs as the line's. device is the
  // line, already open; reopen opens it again (empty: a line that vanishes
  // stays gone).
  static Result<std::unique_ptr<SerialBridge>> Create(machine::Uart8250& uart,
                                                            std::unique_ptr<LineDevice> device,
                                                            DeviceOpener reopen, BridgeOptions options);
  SerialBridge(CreateKey, machine::Uart8250& uart, std::unique_ptr<LineDevice> device, DeviceOpener reopen,
               BridgeOptions options);
  // Stops, then disconnects from the UART; only once the program no longer
  // touches the UART.
  ~SerialBridge() override;
  SerialBridge(const SerialBridge&) = delete;
  SerialBridge& operator=(const SerialBridge&) = delete;

  // Starts the device thread; it applies the line settings at once. Once
  // stopped, a bridge does not start again.
  Status Start();
  // Whether the UART's received-data interrupt can now reach the processor
  // (Machine::ReceivedDataReachesProcessor); asked before each byte, from
  // the device thread. Only while it can are bytes held back for the
  // program. Without it they always are. Call before Start.
  void WatchReceivePath(std::function<bool()> live);

  // Ends the device thread and closes the line, putting back its settings
  // as found, once the UART's last modem outputs and settings are on it. Quick, never throws, safe to call again (a later call returns
  // at once), from any thread with interrupts enabled (the termination
  // sequence enables them first).
  void Stop() noexcept;

  // machine::SerialLine, from the program's thread or an interrupt handler:
  // each records the request and wakes the device thread, never waiting.
  void Transmit(std::uint8_t byte) override;
  void LineSettingsChanged(const machine::LineSettings& settings) override;
  void ModemOutputsChanged(bool dtr, bool rts) override;

  // The program thread's idle wait, in place of the device thread. Whether
  // the line is the idle wait's to wait on now: its descriptor (readable or
  // hung up ends the wait) and, when the pace holds received bytes, the
  // time they are due. No: the device thread is at work, holds bytes until
  // the program reads the receiver, or has no line; it stays the one.
  struct IdleWatch {
    int descriptor = -1;
    std::optional<Clock::time_point> until;
    std::uint64_t generation = 0;  // of the line the descriptor belongs to
  };
  std::optional<IdleWatch> WatchFromIdleWait();
  // After the wait, with what poll reported for the descriptor: reads and
  // hands on on this thread, interrupt handler included, then gives the
  // line back to the device thread. Once for each watch given out.
  void ReturnFromIdleWait(const IdleWatch& watch, short revents);

  BridgeStatus status() const;
  // The processor time the device thread has used; zero when not running.
  std::chrono::nanoseconds thread_cpu_time() const;

 private:
  struct Wanted {
    machine::LineSettings settings;
    bool dtr = false;
    bool rts = false;
  };

  void Run();
  // The device thread's turn: what the UART asked, then what the pace allows.
  void DoDeviceWork();
  // Reads, notices a hang-up, writes, as poll or epoll reported the line.
  void ServeDevice(unsigned events);
  // Puts the line in the device thread's epoll set as it should wait on it now.
  void WatchDevice();
  void Unwatch();
  void Wake();
  void ApplyWanted();
  void Note(const Status& status);
  // Hands on what the UART and the pace allow; the time the pace holds the
  // next byte until, if it does.
  std::optional<Clock::time_point> DeliverReceived();
  void ReadAvailable();
  void WriteOutgoing();
  void Vanish();
  // The delivery lock, noting the thread that holds it: a Stop called from
  // a handler that thread runs must not wait for the device thread.
  class DeliveryLock {
   public:
    explicit DeliveryLock(SerialBridge& bridge);
    ~DeliveryLock();
    DeliveryLock(const DeliveryLock&) = delete;
    DeliveryLock& operator=(const DeliveryLock&) = delete;
    void Lock();
    void Unlock();

   private:
    SerialBridge& bridge_;
    std::unique_lock<std::mutex> lock_;
  };

  // Without the lock while the opener runs.
  void TryReopen(DeliveryLock& lock);

  machine::Uart8250& uart_;
  const DeviceOpener reopen_;
  const BridgeOptions options_;
  WakeEvent wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_claimed_{false};  // the first Stop does the work
  std::atomic<bool> waiting_{false};  // the device thread is about to wait or waits
  // Bytes wait until the program reads the receiver: its read wakes the device thread.
  std::atomic<bool> held_for_read_{false};

  std::function<bool()> receive_path_live_;

  // Requests from the SerialLine side.
  mutable std::mutex mutex_;
  Wanted wanted_;
  std::deque<std::uint8_t> transmit_queue_;
  std::uint64_t transmit_dropped_ = 0;
  std::string last_problem_;

  // The line's work, done by one thread at a time: the device thread, or the
  // program's thread around its idle wait. Whoever holds it is the deliverer.
  std::mutex delivery_;
  std::atomic<std::thread::id> deliverer_{};
  // Under delivery_: the program's thread waits on the line now.
  bool program_waits_ = false;
  // The device thread's epoll set; the line is in it while the device
  // thread is the one to wait on it (and for writes it has left).
  UniqueFd device_watch_;
  int watched_fd_ = -1;
  unsigned watched_events_ = 0;
  // Counts the lines opened, so a descriptor from before a reopen is known.
  std::uint64_t generation_ = 0;
  std::optional<Clock::time_point> paced_until_;

  // Under delivery_.
  std::unique_ptr<LineDevice> device_;
  ByteRing received_{kReceiveBufferSize};
  // Which of the bytes received stand for a break, counted from the first.
  std::uint64_t committed_ = 0;
  std::uint64_t popped_ = 0;
  std::deque<std::uint64_t> breaks_;
  std::vector<std::uint8_t> outgoing_;
  std::size_t outgoing_sent_ = 0;
  LinePacer pacer_;
  std::optional<Clock::time_point> last_read_;  // of this turn of the loop
  std::optional<machine::LineSettings> applied_settings_;
  std::optional<bool> applied_break_;
  std::optional<std::pair<bool, bool>> applied_modem_;
  Clock::time_point reopen_at_{};

  std::atomic<clockid_t> cpu_clock_{0};  // the device thread's, while it runs
  std::atomic<bool> cpu_clock_valid_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::size_t> buffered_{0};
  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<std::uint64_t> reopen_attempts_{0};
  std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace host
