#include "host/lines/net/telnet_com_port.h"

namespace host {

using namespace telnet;

namespace {

void Put(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint8_t ParityCode(machine::Parity parity) {
  switch (parity) {
    case machine::Parity::kNone: return 1;
    case machine::Parity::kOdd: return 2;
    case machine::Parity::kEven: return 3;
    case machine::Parity::kMark: return 4;
    case machine::Parity::kSpace: return 5;
  }
  return 1;
}

// 1, 2, or 3 for one and a half (two stop bits with five data bits).
std::uint8_t StopCode(const machine::LineSettings& settings) {
  if (settings.stop_bits < 2) return 1;
  return settings.data_bits == 5 ? 3 : 2;
}

}  // namespace

bool TelnetComPort::Wanted(std::uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

void TelnetComPort::Begin(std::vector<std::uint8_t>& out) {
  Put(out, {kIac, kWill, kComPort, kIac, kDo, kBinary, kIac, kWill, kBinary, kIac, kDo, kSuppressGoAhead, kIac, kWill,
            kSuppressGoAhead});
  local_[kComPort].side = local_[kBinary].side = local_[kSuppressGoAhead].side = Side::kAsked;
  remote_[kBinary].side = remote_[kSuppressGoAhead].side = Side::kAsked;
  Command(ComCommand::kSetLineStateMask, std::array{kLineStateErrors}, out);
}

void TelnetComPort::Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply) {
  // Only a change of state is answered, never an acknowledgement, so two
  // ends cannot loop; and what the server has turned off stays off, so a
  // server that turns an option on and off again and again cannot make an
  // answer of each request.
  const bool ours = verb == kDo || verb == kDont;
  Option& state = ours ? local_[option] : remote_[option];
  const bool wanted = ours ? Wanted(option) || option == kComPort : Wanted(option);
  const std::uint8_t yes = ours ? kWill : kDo;
  const std::uint8_t no = ours ? kWont : kDont;
  auto say_no = [&] {
    if (state.said_no) return;
    Put(reply, {kIac, no, option});
    state.said_no = true;
  };
  if (verb == kDo || verb == kWill) {
    switch (state.side) {
      case Side::kOn:
        return;
      case Side::kAsked:
        state.side = Side::kOn;  // the answer to our request
        return;
      case Side::kOff:
        if (!wanted) break;
        Put(reply, {kIac, yes, option});
        state.side = Side::kOn;
        return;
      case Side::kRefused:
        break;
    }
    // Refused, and only the first time: a request repeated after the
    // refusal leaves the option off and goes unanswered.
    say_no();
    return;
  }
  // DONT or WONT: off is the only answer there is, and it is said only when
  // the option was on.
  if (state.side == Side::kOn) say_no();
  if (state.side == Side::kOn || state.side == Side::kAsked) state.side = Side::kRefused;
}

bool TelnetComPort::EndSubnegotiation(Received& received) {
  if (sub_overflow_ || sub_.size() < 2 || sub_[0] != kComPort) return false;
  const auto command = sub_[1];
  if (command != kServerOffset + static_cast<std::uint8_t>(ComCommand::kNotifyLineState) || sub_.size() < 3) return false;
  const std::uint8_t state = sub_[2];
  received.line_errors |= static_cast<std::uint8_t>(state & (kLineStateErrors & ~kLineStateBreak));
  return (state & kLineStateBreak) != 0;
}

TelnetComPort::Received TelnetComPort::Receive(std::span<std::uint8_t> bytes, std::vector<std::uint8_t>& reply) {
  Received received;
  std::size_t out = 0;  // never beyond the byte being read: decoding only shrinks
  auto data = [&](std::uint8_t byte) {
    if (after_cr_ && byte == 0) {
      after_cr_ = false;
      return;
    }
    after_cr_ = byte == '\r' && !server_binary();
    bytes[out++] = byte;
  };
  auto line_break = [&] {
    received.breaks.push_back(out);
    bytes[out++] = 0;
    after_cr_ = false;
  };
  // An overlong subnegotiation is read to its end and dropped.
  auto sub_byte = [&](std::uint8_t byte) {
    if (sub_.size() < kMaxSubnegotiation) {
      sub_.push_back(byte);
    } else {
      sub_overflow_ = true;
    }
  };
  auto after_iac = [&](std::uint8_t byte) {
    state_ = State::kData;
    if (byte == kIac) {
      data(kIac);
    } else if (byte >= kWill) {
      verb_ = byte;
      state_ = State::kVerb;
    } else if (byte == kSb) {
      sub_.clear();
      sub_overflow_ = false;
      state_ = State::kSub;
    } else if (byte == kBreak) {
      line_break();
    }
    // NOP, data mark, go-ahead and the rest carry nothing for the line.
  };
  for (const std::uint8_t byte : bytes) {
    switch (state_) {
      case State::kData:
        if (byte == kIac) {
          state_ = State::kIac;
        } else {
          data(byte);
        }
        break;
      case State::kIac:
        after_iac(byte);
        break;
      case State::kVerb:
        Negotiate(verb_, byte, reply);
        state_ = State::kData;
        break;
      case State::kSub:
        if (byte == kIac) {
          state_ = State::kSubIac;
        } else {
          sub_byte(byte);
        }
        break;
      case State::kSubIac:
        if (byte == kIac) {
          state_ = State::kSub;
          sub_byte(kIac);
        } else if (byte == kSe) {
          state_ = State::kData;
          if (EndSubnegotiation(received)) line_break();
        } else {
          // A command inside an unfinished subnegotiation: the server broke
          // it off. It is dropped and the command taken as it stands.
          after_iac(byte);
        }
        break;
    }
  }
  received.data = out;
  return received;
}

std::size_t TelnetComPort::EncodeData(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out,
                                      std::size_t room) const {
  const bool binary = local_[kBinary].side == Side::kOn;
  std::size_t taken = 0;
  for (const std::uint8_t byte : data) {
    const bool doubled = byte == kIac || (byte == '\r' && !binary);
    const std::size_t size = doubled ? 2 : 1;
    if (size > room) break;
    room -= size;
    out.push_back(byte);
    if (byte == kIac) out.push_back(kIac);
    if (byte == '\r' && !binary) out.push_back(0);
    ++taken;
  }
  return taken;
}

void TelnetComPort::Command(ComCommand command, std::span<const std::uint8_t> value,
                            std::vector<std::uint8_t>& out) const {
  if (com_port_refused()) return;
  Put(out, {kIac, kSb, kComPort, static_cast<std::uint8_t>(command)});
  for (const std::uint8_t byte : value) {
    out.push_back(byte);
    if (byte == kIac) out.push_back(kIac);
  }
  Put(out, {kIac, kSe});
}

void TelnetComPort::EncodeLineSettings(const machine::LineSettings& settings, std::vector<std::uint8_t>& out) const {
  const std::uint32_t rate = settings.bit_rate();
  Command(ComCommand::kSetBaudRate,
          std::array{static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                     static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)},
          out);
  Command(ComCommand::kSetDataSize, std::array{static_cast<std::uint8_t>(settings.data_bits)}, out);
  Command(ComCommand::kSetParity, std::array{ParityCode(settings.parity)}, out);
  Command(ComCommand::kSetStopSize, std::array{StopCode(settings)}, out);
  Command(ComCommand::kSetControl, std::array{kControlNoFlowControl}, out);
}

void TelnetComPort::EncodeModemOutputs(bool dtr, bool rts, std::vector<std::uint8_t>& out) const {
  Command(ComCommand::kSetControl, std::array{dtr ? kControlDtrOn : kControlDtrOff}, out);
  Command(ComCommand::kSetControl, std::array{rts ? kControlRtsOn : kControlRtsOff}, out);
}

void TelnetComPort::EncodeBreak(bool on, std::vector<std::uint8_t>& out) const {
  Command(ComCommand::kSetControl, std::array{on ? kControlBreakOn : kControlBreakOff}, out);
}

}  // namespace host
