#pragma once
// An 8250/16450 UART: registers at base+0 to base+7, the divisor latch
// behind DLAB, the interrupt identification with the 8250's priorities, and
// two outputs the board wires up: the interrupt output and the OUT2 pin.
//
// The host side of the line is reached through SerialLine; received
// characters come in through Receive, one at a time, at the pace the host
// keeps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "machine/io_port.h"

namespace machine {

// Register offsets from the base address.
enum class UartRegister : std::uint8_t {
  kData = 0,            // read RBR, write THR; divisor latch low while DLAB
  kInterruptEnable = 1, // IER; divisor latch high while DLAB
  kInterruptId = 2,     // IIR, read only
  kLineControl = 3,     // LCR
  kModemControl = 4,    // MCR
  kLineStatus = 5,      // LSR, read only
  kModemStatus = 6,     // MSR, read only
  kScratch = 7,
};

// Bits of the registers.
namespace uart_bits {
inline constexpr std::uint8_t kIerReceivedData = 0x01;
inline constexpr std::uint8_t kIerTransmitterEmpty = 0x02;
inline constexpr std::uint8_t kIerLineStatus = 0x04;
inline constexpr std::uint8_t kIerModemStatus = 0x08;
inline constexpr std::uint8_t kIerWritable = 0x0F;  // the 8250 has no more enable bits

inline constexpr std::uint8_t kIirNonePending = 0x01;
inline constexpr std::uint8_t kIirModemStatus = 0x00;
inline constexpr std::uint8_t kIirTransmitterEmpty = 0x02;
inline constexpr std::uint8_t kIirReceivedData = 0x04;
inline constexpr std::uint8_t kIirLineStatus = 0x06;

inline constexpr std::uint8_t kLcrWordLength = 0x03;  // 00: 5 bits ... 11: 8 bits
inline constexpr std::uint8_t kLcrTwoStopBits = 0x04;
inline constexpr std::uint8_t kLcrParityEnable = 0x08;
inline constexpr std::uint8_t kLcrEvenParity = 0x10;
inline constexpr std::uint8_t kLcrStickParity = 0x20;
inline constexpr std::uint8_t kLcrBreak = 0x40;
inline constexpr std::uint8_t kLcrDlab = 0x80;

inline constexpr std::uint8_t kMcrDtr = 0x01;
inline constexpr std::uint8_t kMcrRts = 0x02;
inline constexpr std::uint8_t kMcrOut1 = 0x04;
inline constexpr std::uint8_t kMcrOut2 = 0x08;
inline constexpr std::uint8_t kMcrLoopback = 0x10;
inline constexpr std::uint8_t kMcrWritable = 0x1F;

inline constexpr std::uint8_t kLsrDataReady = 0x01;
inline constexpr std::uint8_t kLsrOverrun = 0x02;
inline constexpr std::uint8_t kLsrParityError = 0x04;
inline constexpr std::uint8_t kLsrFramingError = 0x08;
inline constexpr std::uint8_t kLsrBreak = 0x10;
inline constexpr std::uint8_t kLsrThrEmpty = 0x20;
inline constexpr std::uint8_t kLsrTransmitterEmpty = 0x40;
inline constexpr std::uint8_t kLsrErrors = kLsrOverrun | kLsrParityError | kLsrFramingError | kLsrBreak;

inline constexpr std::uint8_t kMsrDeltaCts = 0x01;
inline constexpr std::uint8_t kMsrDeltaDsr = 0x02;
inline constexpr std::uint8_t kMsrTrailingRi = 0x04;
inline constexpr std::uint8_t kMsrDeltaDcd = 0x08;
inline constexpr std::uint8_t kMsrDeltas = 0x0F;
inline constexpr std::uint8_t kMsrCts = 0x10;
inline constexpr std::uint8_t kMsrDsr = 0x20;
inline constexpr std::uint8_t kMsrRi = 0x40;
inline constexpr std::uint8_t kMsrDcd = 0x80;
inline constexpr std::uint8_t kMsrInputs = kMsrCts | kMsrDsr | kMsrRi | kMsrDcd;
}  // namespace uart_bits

// The divisor latch divides this base rate.
inline constexpr std::uint32_t kUartBaseRate = 115200;

enum class Parity : std::uint8_t { kNone, kOdd, kEven, kMark, kSpace };

// What the line control register and the divisor latch ask of the line.
struct LineSettings {
  std::uint16_t divisor = 0;  // 0 acts as 65536
  int data_bits = 8;          // 5 to 8
  Parity parity = Parity::kNone;
  int stop_bits = 1;          // 1 or 2 (two means one and a half with 5 data bits)
  bool break_on = false;

  std::uint32_t bit_rate() const;  // the rate the divisor gives, rounded down
  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

LineSettings DecodeLineSettings(std::uint8_t line_control, std::uint16_t divisor);

// The modem outputs on the line.
struct ModemOutputs {
  bool dtr = false;
  bool rts = false;
  friend bool operator==(const ModemOutputs&, const ModemOutputs&) = default;
};

// The host end of the line, called without the UART's lock held.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  virtual void Transmit(std::uint8_t byte) = 0;
  virtual void LineSettingsChanged(const LineSettings& settings) = 0;
  virtual void ModemOutputsChanged(bool dtr, bool rts) = 0;
};

class Uart8250 final : public PortDevice {
 public:
  // The register contents a start-up leaves: 9600 bit/s, 8 data bits,
  // no parity, 1 stop bit, everything else off.
  static constexpr std::uint16_t kStartDivisor = 12;
  static constexpr std::uint8_t kStartLineControl = 0x03;

  explicit Uart8250(IoPort base);
  Uart8250(const Uart8250&) = delete;
  Uart8250& operator=(const Uart8250&) = delete;

  IoPort base() const { return base_; }

  // Wiring, done before the UART is used.
  void ConnectLine(SerialLine* line);
  // The interrupt output and the OUT2 pin, reported together on every
  // change. on_change runs with the UART's lock held, so that the board
  // sees the pins in the order they changed: it may only record them. after
  // runs once the lock is released and may deliver interrupts.
  void SetPinListener(std::function<void(bool interrupt, bool out2)> on_change,
                      std::function<void()> after);
  // Called when the program has read the receiver buffer.
  void SetReceiverReadListener(std::function<void()> listener);

  // Host side: a character arrived. Arriving while the last one is unread
  // overruns it.
  void Receive(std::uint8_t byte);
  // Host side: a break condition arrived (a zero character with the break flag).
  void ReceiveBreak();
  // True while the receiver buffer holds no unread character.
  bool ReceiverEmpty() const;
  // True while a received character raises the interrupt output with the
  // OUT2 pin set: the received-data interrupt enabled, OUT2 on, no loopback.
  bool ReceivedDataInterruptArmed() const;
  // The modem inputs from the host line (ignored in loopback).
  void SetModemInputs(bool cts, bool dsr, bool ri, bool dcd);
  // The time one character takes on the line with the present settings.
  std::chrono::nanoseconds CharacterTime() const;
  LineSettings line_settings() const;
  std::uint8_t modem_control() const;
  // DTR and RTS as the UART drives them on the line: held off in loopback.
  ModemOutputs modem_outputs() const;

  std::uint8_t ReadPort(IoPort port) override;
  void WritePort(IoPort port, std::uint8_t value) override;

 private:
  // What a register access changed, told to the listeners after unlocking.
  struct Effects {
    bool pins_changed = false;
    bool receiver_read = false;
    bool settings_changed = false;
    LineSettings settings;
    bool modem_changed = false;
    bool dtr = false;
    bool rts = false;
    bool transmit = false;
    std::uint8_t transmitted = 0;
  };

  // Recomputes the identification and the pins from the registers; every
  // state change ends here.
  void UpdateInterrupt(Effects& effects);
  void ReceiveLocked(std::uint8_t byte, std::uint8_t errors, Effects& effects);
  void UpdateLoopbackInputs();
  std::uint8_t IdentifyLocked() const;
  ModemOutputs ModemOutputsLocked() const;
  void Deliver(const Effects& effects);

  const IoPort base_;
  mutable std::mutex mutex_;
  SerialLine* line_ = nullptr;
  std::function<void(bool, bool)> pin_listener_;
  std::function<void()> after_pins_;
  std::function<void()> receiver_read_listener_;

  std::uint8_t rbr_ = 0;
  std::uint8_t ier_ = 0;
  std::uint8_t lcr_ = kStartLineControl;
  std::uint8_t mcr_ = 0;
  std::uint8_t lsr_ = uart_bits::kLsrThrEmpty | uart_bits::kLsrTransmitterEmpty;
  std::uint8_t msr_ = 0;
  std::uint8_t host_inputs_ = 0;  // CTS, DSR, RI, DCD bits as the host line gives them
  std::uint8_t scratch_ = 0;
  std::uint16_t divisor_ = kStartDivisor;
  bool thr_empty_pending_ = false;  // the transmitter-empty cause, cleared by IIR read or THR write
  bool interrupt_pin_ = false;
  bool out2_pin_ = false;
  LineSettings told_settings_;
  bool told_dtr_ = false;
  bool told_rts_ = false;
};

}  // namespace machine
