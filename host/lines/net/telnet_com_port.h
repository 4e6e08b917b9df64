#pragma once
// The client side of a Telnet session with the COM port option (a serial
// device server): what goes out to offer the option and carry the line's
// settings, and the received stream taken apart into line data, breaks and
// the answers negotiation needs. Pure: bytes in, bytes out, no descriptor.
//
// The client offers COM-PORT-OPTION and asks for BINARY and
// SUPPRESS-GO-AHEAD both ways; every other option the server offers or asks
// for is refused. Nothing waits for an acknowledgement: commands and data go
// out at once, since some servers never answer some requests.
//
// Whatever the server sends, the answers stay few: only a request that
// changes an option's state is answered, each option is refused at most once
// a connection, and an option the server has turned off stays off. A server
// that floods requests or flips an option on and off gets at most two
// answers for each option and direction, never one for each request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "machine/uart8250.h"

namespace host {

namespace telnet {
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kBreak = 243;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers each with
// the same number plus kServerOffset.
enum class ComCommand : std::uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
inline constexpr std::uint8_t kServerOffset = 100;

// Values of SET-CONTROL.
inline constexpr std::uint8_t kControlNoFlowControl = 1;
inline constexpr std::uint8_t kControlBreakOn = 5;
inline constexpr std::uint8_t kControlBreakOff = 6;
inline constexpr std::uint8_t kControlDtrOn = 8;
inline constexpr std::uint8_t kControlDtrOff = 9;
inline constexpr std::uint8_t kControlRtsOn = 11;
inline constexpr std::uint8_t kControlRtsOff = 12;

// Bits of NOTIFY-LINESTATE and SET-LINESTATE-MASK.
inline constexpr std::uint8_t kLineStateBreak = 0x10;
inline constexpr std::uint8_t kLineStateFramingError = 0x08;
inline constexpr std::uint8_t kLineStateParityError = 0x04;
inline constexpr std::uint8_t kLineStateOverrun = 0x02;
inline constexpr std::uint8_t kLineStateErrors =
    kLineStateBreak | kLineStateFramingError | kLineStateParityError | kLineStateOverrun;
}  // namespace telnet

class TelnetComPort {
 public:
  // What a run of received bytes held for the line.
  struct Received {
    std::size_t data = 0;             // line bytes, now at the front of the span
    std::vector<std::size_t> breaks;  // positions among them that stand for a break
    std::uint8_t line_errors = 0;     // framing, parity and overrun bits the server reported
  };

  // The opening of a session: the option offered, BINARY and
  // SUPPRESS-GO-AHEAD asked for both ways, and the server's line-state
  // errors asked for. Nothing is purged: the server has been passing the
  // device's bytes since it accepted, and they are the line's.
  void Begin(std::vector<std::uint8_t>& out);

  // Takes received bytes apart in place: line data moves to the front of
  // `bytes`; a break (Telnet BREAK, or a line state with the break bit)
  // becomes one zero byte among it whose position is listed. Answers to the
  // server's negotiation are appended to `reply`. A command or subnegotiation
  // split across calls is carried over.
  Received Receive(std::span<std::uint8_t> bytes, std::vector<std::uint8_t>& reply);

  // Line data to send: IAC doubled, and CR followed by NUL while the server
  // has not agreed to binary input. Only as much of data as takes at most
  // `room` bytes encoded is appended; returns how many bytes of data that is.
  std::size_t EncodeData(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out,
                         std::size_t room = std::numeric_limits<std::size_t>::max()) const;

  // SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE for the settings,
  // in that order, and SET-CONTROL for no flow control. Nothing once the
  // server has refused the option.
  void EncodeLineSettings(const machine::LineSettings& settings, std::vector<std::uint8_t>& out) const;
  void EncodeModemOutputs(bool dtr, bool rts, std::vector<std::uint8_t>& out) const;
  void EncodeBreak(bool on, std::vector<std::uint8_t>& out) const;

  // The server refused COM-PORT-OPTION: it carries data only.
  bool com_port_refused() const { return local_[telnet::kComPort].side == Side::kRefused; }
  // The server agreed to send binary (no CR NUL in its data).
  bool server_binary() const { return remote_[telnet::kBinary].side == Side::kOn; }

 private:
  enum class State : std::uint8_t { kData, kIac, kVerb, kSub, kSubIac };
  // One side of one option: off, asked for and not yet answered, on, or
  // turned off by the other side, after which it stays off.
  enum class Side : std::uint8_t { kOff, kAsked, kOn, kRefused };
  struct Option {
    Side side = Side::kOff;
    bool said_no = false;  // a refusal (WONT or DONT) of it has gone out
  };
  static constexpr std::size_t kMaxSubnegotiation = 64;

  void Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
  // The subnegotiation just read; true if it stood for a break.
  bool EndSubnegotiation(Received& received);
  void Command(telnet::ComCommand command, std::span<const std::uint8_t> value, std::vector<std::uint8_t>& out) const;
  static bool Wanted(std::uint8_t option);

  State state_ = State::kData;
  std::uint8_t verb_ = 0;
  bool after_cr_ = false;  // the last data byte was CR: a NUL after it is padding
  std::vector<std::uint8_t> sub_;  // option and payload of the subnegotiation being read
  bool sub_overflow_ = false;
  std::array<Option, 256> local_{};   // options we perform (WILL/WONT)
  std::array<Option, 256> remote_{};  // options the server performs (DO/DONT)
};

}  // namespace host
