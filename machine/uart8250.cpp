/*
 * Emulates a serial adapter's registers: port accesses and host events change latched state, and
 * the line and the board are told what changed. Every path that changes a register works alike: it
 * alters state under mutex_, recomputes the pins with UpdateInterrupt, collects the news in a
 * local Effects, and calls Deliver once the lock is released. The split matters because the mutex
 * is not recursive: a listener that called back into the UART from under the lock would deadlock.
 * The told_ members hold what the line last heard, so repeated writes of the same values stay
 * silent.
 */
#include "machine/uart8250.h"

#include <utility>

namespace machine {

using namespace uart_bits;

// Divisor 12 gives 115200 / 12 = 9600. Divisor 0 gives 115200 / 65536, which rounds down to 1, so
// nothing divides by zero.
std::uint32_t LineSettings::bit_rate() const {
  return kUartBaseRate / (divisor == 0 ? 65536u : divisor);
}

// The even and stick bits count only while parity is enabled: 1Bh decodes to 8 data bits, even
// parity and 1 stop bit, but 13h, with the enable bit clear, to 8 data bits without parity.
LineSettings DecodeLineSettings(std::uint8_t line_control, std::uint16_t divisor) {
  LineSettings s;
  s.divisor = divisor;
  s.data_bits = 5 + (line_control & kLcrWordLength);
  s.stop_bits = (line_control & kLcrTwoStopBits) ? 2 : 1;
  if (!(line_control & kLcrParityEnable)) {
    s.parity = Parity::kNone;
  } else if (line_control & kLcrStickParity) {
    // Stick parity sends the inverse of the even-select bit as the parity bit.
    s.parity = (line_control & kLcrEvenParity) ? Parity::kSpace : Parity::kMark;
  } else {
    s.parity = (line_control & kLcrEvenParity) ? Parity::kEven : Parity::kOdd;
  }
  s.break_on = (line_control & kLcrBreak) != 0;
  return s;
}

// The told settings start equal to the register contents, so a program that merely writes the
// start-up values again causes no LineSettingsChanged.
Uart8250::Uart8250(IoPort base)
    : base_(base), told_settings_(DecodeLineSettings(kStartLineControl, kStartDivisor)) {}

// Stores the pointer without taking ownership and reports no present state; the line hears only of
// later changes.
void Uart8250::ConnectLine(SerialLine* line) {
  std::lock_guard lock(mutex_);
  line_ = line;
}

void Uart8250::SetPinListener(std::function<void(bool, bool)> on_change,
                              std::function<void()> after) {
  std::lock_guard lock(mutex_);
  pin_listener_ = std::move(on_change);
  after_pins_ = std::move(after);
}

void Uart8250::SetReceiverReadListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  receiver_read_listener_ = std::move(listener);
}

// The order of the tests is the priority: one cause is reported at a time, and a lower one shows
// once those above it are cleared or disabled.
std::uint8_t Uart8250::IdentifyLocked() const {
  if ((ier_ & kIerLineStatus) && (lsr_ & kLsrErrors)) return kIirLineStatus;
  if ((ier_ & kIerReceivedData) && (lsr_ & kLsrDataReady)) return kIirReceivedData;
  if ((ier_ & kIerTransmitterEmpty) && thr_empty_pending_) return kIirTransmitterEmpty;
  if ((ier_ & kIerModemStatus) && (msr_ & kMsrDeltas)) return kIirModemStatus;
  return kIirNonePending;
}

void Uart8250::UpdateInterrupt(Effects& effects) {
  // The modem status cause is identified as 00h, so the test must be against the none-pending
  // value and not against zero.
  const bool interrupt = IdentifyLocked() != kIirNonePending;
  // In loopback the OUT2 pin is held off, so the adapter raises no request.
  const bool out2 = (mcr_ & kMcrOut2) && !(mcr_ & kMcrLoopback);
  if (interrupt != interrupt_pin_ || out2 != out2_pin_) {
    interrupt_pin_ = interrupt;
    out2_pin_ = out2;
    effects.pins_changed = true;
    if (pin_listener_) pin_listener_(interrupt, out2);
  }
}

// Runs after every change of the host inputs or of modem control, so that entering or leaving
// loopback also sets delta bits when the visible inputs differ. Deltas add up until the program
// reads the modem status: CTS going from off to on turns 00h into 11h.
void Uart8250::UpdateLoopbackInputs() {
  std::uint8_t inputs = host_inputs_;
  if (mcr_ & kMcrLoopback) {
    inputs = 0;
    if (mcr_ & kMcrRts) inputs |= kMsrCts;
    if (mcr_ & kMcrDtr) inputs |= kMsrDsr;
    if (mcr_ & kMcrOut1) inputs |= kMsrRi;
    if (mcr_ & kMcrOut2) inputs |= kMsrDcd;
  }
  const std::uint8_t old = msr_ & kMsrInputs;
  const std::uint8_t changed = old ^ inputs;
  std::uint8_t deltas = msr_ & kMsrDeltas;
  if (changed & kMsrCts) deltas |= kMsrDeltaCts;
  if (changed & kMsrDsr) deltas |= kMsrDeltaDsr;
  // Ring counts only when it goes from on to off, unlike the other three inputs, which count
  // either way.
  if ((old & kMsrRi) && !(inputs & kMsrRi)) deltas |= kMsrTrailingRi;
  if (changed & kMsrDcd) deltas |= kMsrDeltaDcd;
  msr_ = static_cast<std::uint8_t>(inputs | deltas);
}

// The new byte replaces an unread one, which is lost; the overrun bit is the only trace of it.
// Error bits are added to those already latched.
void Uart8250::ReceiveLocked(std::uint8_t byte, std::uint8_t errors, Effects& effects) {
  if (lsr_ & kLsrDataReady) lsr_ |= kLsrOverrun;
  rbr_ = byte;
  lsr_ |= static_cast<std::uint8_t>(kLsrDataReady | errors);
  UpdateInterrupt(effects);
}

void Uart8250::Deliver(const Effects& effects) {
  const bool line_news = effects.transmit || effects.settings_changed || effects.modem_changed;
  // Most register reads (the handler's looks at the identification) change
  // nothing anyone is told of: no lock, no copies.
  if (!line_news && !effects.receiver_read && !effects.pins_changed) return;
  SerialLine* line;
  std::function<void()> after_pins;
  std::function<void()> receiver_read;
  {
    // Line and listeners are copied under the lock and called outside it, so they may use the UART
    // again.
    std::lock_guard lock(mutex_);
    line = line_;
    if (effects.pins_changed) after_pins = after_pins_;
    if (effects.receiver_read) receiver_read = receiver_read_listener_;
  }
  if (line != nullptr && line_news) {
    if (effects.transmit) line->Transmit(effects.transmitted);
    if (effects.settings_changed) line->LineSettingsChanged(effects.settings);
    if (effects.modem_changed) line->ModemOutputsChanged(effects.dtr, effects.rts);
  }
  if (effects.receiver_read && receiver_read) receiver_read();
  if (effects.pins_changed && after_pins) after_pins();
}

void Uart8250::Receive(std::uint8_t byte) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    ReceiveLocked(byte, 0, effects);
  }
  Deliver(effects);
}

void Uart8250::ReceiveBreak() {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    ReceiveLocked(0, kLsrBreak | kLsrFramingError, effects);
  }
  Deliver(effects);
}

bool Uart8250::ReceiverEmpty() const {
  std::lock_guard lock(mutex_);
  return !(lsr_ & kLsrDataReady);
}

bool Uart8250::ReceivedDataInterruptArmed() const {
  std::lock_guard lock(mutex_);
  return (ier_ & kIerReceivedData) && (mcr_ & kMcrOut2) && !(mcr_ & kMcrLoopback);
}

void Uart8250::SetModemInputs(bool cts, bool dsr, bool ri, bool dcd) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    // Kept even in loopback, where it has no visible effect until a modem control write ends the
    // loopback.
    host_inputs_ = static_cast<std::uint8_t>((cts ? kMsrCts : 0) | (dsr ? kMsrDsr : 0) |
                                             (ri ? kMsrRi : 0) | (dcd ? kMsrDcd : 0));
    UpdateLoopbackInputs();
    UpdateInterrupt(effects);
  }
  Deliver(effects);
}

// Takes the lock through line_settings, so it must not be called with the lock held.
std::chrono::nanoseconds Uart8250::CharacterTime() const {
  const LineSettings s = line_settings();
  // Counted in half bits, for the one and a half stop bits of 5-bit words.
  std::int64_t half_bits = 2 * (1 + s.data_bits + (s.parity == Parity::kNone ? 0 : 1));
  half_bits += s.stop_bits == 1 ? 2 : (s.data_bits == 5 ? 3 : 4);
  const std::int64_t divisor = s.divisor == 0 ? 65536 : s.divisor;
  // Multiplying before dividing keeps the precision. 8 data bits, no parity and 1 stop bit make 20
  // half bits; at divisor 12 that is 20 * 12 * 10^9 / 230400 = 1041666 ns. The largest product, 24
  // * 65536 * 10^9, fits in 64 bits.
  return std::chrono::nanoseconds(half_bits * divisor * 1'000'000'000 / (2 * kUartBaseRate));
}

LineSettings Uart8250::line_settings() const {
  std::lock_guard lock(mutex_);
  return DecodeLineSettings(lcr_, divisor_);
}

std::uint8_t Uart8250::modem_control() const {
  std::lock_guard lock(mutex_);
  return mcr_;
}

ModemOutputs Uart8250::ModemOutputsLocked() const {
  // In loopback the modem outputs are held off on the line.
  const bool loop = (mcr_ & kMcrLoopback) != 0;
  return {!loop && (mcr_ & kMcrDtr) != 0, !loop && (mcr_ & kMcrRts) != 0};
}

ModemOutputs Uart8250::modem_outputs() const {
  std::lock_guard lock(mutex_);
  return ModemOutputsLocked();
}

std::uint8_t Uart8250::ReadPort(IoPort port) {
  Effects effects;
  // What a read returns when the offset matches no register.
  std::uint8_t value = 0xFF;
  {
    std::lock_guard lock(mutex_);
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    switch (static_cast<UartRegister>(port - base_)) {
      case UartRegister::kData:
        if (dlab) {
          value = static_cast<std::uint8_t>(divisor_ & 0xFF);
        } else {
          value = rbr_;
          lsr_ &= static_cast<std::uint8_t>(~kLsrDataReady);  // reading RBR clears data ready
          effects.receiver_read = true;
        }
        break;
      case UartRegister::kInterruptEnable:
        value = dlab ? static_cast<std::uint8_t>(divisor_ >> 8) : ier_;
        break;
      case UartRegister::kInterruptId:
        value = IdentifyLocked();
        // Cleared only when it is the cause just reported; hidden behind a higher one, it stays
        // pending for a later read.
        if (value == kIirTransmitterEmpty) thr_empty_pending_ = false;  // reading IIR clears it
        break;
      case UartRegister::kLineControl:
        value = lcr_;
        break;
      case UartRegister::kModemControl:
        value = mcr_;
        break;
      case UartRegister::kLineStatus:
        value = lsr_;
        lsr_ &= static_cast<std::uint8_t>(~kLsrErrors);  // reading LSR clears the error bits
        break;
      case UartRegister::kModemStatus:
        value = msr_;
        msr_ &= static_cast<std::uint8_t>(~kMsrDeltas);  // reading MSR clears the deltas
        break;
      case UartRegister::kScratch:
        value = scratch_;
        break;
    }
    // Reading may have removed the last cause, and the interrupt output must then drop so that the
    // next cause makes a new edge.
    UpdateInterrupt(effects);
  }
  Deliver(effects);
  return value;
}

void Uart8250::WritePort(IoPort port, std::uint8_t value) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    switch (static_cast<UartRegister>(port - base_)) {
      case UartRegister::kData:
        if (dlab) {
          divisor_ = static_cast<std::uint16_t>((divisor_ & 0xFF00) | value);
        } else if (mcr_ & kMcrLoopback) {
          // An unread byte is overrun here just as by one from the line.
          ReceiveLocked(value, 0, effects);  // loopback: the byte goes to the receiver only
          thr_empty_pending_ = true;
        } else {
          // The character leaves at once; the holding register is empty again.
          effects.transmit = true;
          effects.transmitted = value;
          thr_empty_pending_ = true;
        }
        break;
      case UartRegister::kInterruptEnable:
        if (dlab) {
          divisor_ = static_cast<std::uint16_t>((divisor_ & 0x00FF) | (value << 8));
        } else {
          ier_ = value & kIerWritable;
          // Enabling the transmitter-empty interrupt with the holding register empty raises it.
          if ((ier_ & kIerTransmitterEmpty) && (lsr_ & kLsrThrEmpty)) thr_empty_pending_ = true;
        }
        break;
      case UartRegister::kInterruptId:
        break;  // no FIFO control on the 8250
      case UartRegister::kLineControl:
        lcr_ = value;
        break;
      case UartRegister::kModemControl:
        mcr_ = value & kMcrWritable;
        UpdateLoopbackInputs();
        break;
      case UartRegister::kLineStatus:
      case UartRegister::kModemStatus:
        break;  // factory test registers: writes are ignored
      case UartRegister::kScratch:
        scratch_ = value;
        break;
    }
    // The host line hears settings only once the divisor latch is closed again.
    if (!(lcr_ & kLcrDlab)) {
      // Writing 83h, 01h, 00h and 03h to set divisor 1 tells the line once, at the last write, and
      // never of a half-written divisor.
      const LineSettings settings = DecodeLineSettings(lcr_, divisor_);
      if (!(settings == told_settings_)) {
        told_settings_ = settings;
        effects.settings_changed = true;
        effects.settings = settings;
      }
    }
    const ModemOutputs outputs = ModemOutputsLocked();
    // Entering loopback with DTR and RTS on, 03h to 13h, tells the line that both went off;
    // leaving it tells them on again.
    if (outputs.dtr != told_dtr_ || outputs.rts != told_rts_) {
      told_dtr_ = outputs.dtr;
      told_rts_ = outputs.rts;
      effects.modem_changed = true;
      effects.dtr = outputs.dtr;
      effects.rts = outputs.rts;
    }
    UpdateInterrupt(effects);
  }
  Deliver(effects);
}

}  // namespace machine
