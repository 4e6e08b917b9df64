#include "host/terminal/key_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <span>
#include <utility>

namespace host {

namespace {

void TypeOn(machine::Machine& machine, const KeyEvent& event) {
  if (event.kind == KeyEvent::Kind::kCtrlBreak) {
    machine.TypeCtrlBreak();
  } else {
    machine.TypeKey(event.key);
  }
}

}  // namespace

KeyInput::KeyInput(const Terminal& terminal, machine::Machine& machine)
    : KeyInput(
          terminal, [&machine](const KeyEvent& event) { TypeOn(machine, event); },
          [&machine] { return static_cast<std::size_t>(std::max(machine.keyboard.Room(), 0)); }) {}

KeyInput::KeyInput(const Terminal& terminal, Sink sink, Room room)
    : terminal_(terminal),
      sink_(std::move(sink)),
      room_(std::move(room)),
      decoder_(terminal.capabilities().keys, terminal.capabilities().charset) {}

std::size_t KeyInput::RoomNow() const {
  return room_ ? room_() : std::numeric_limits<std::size_t>::max();
}

LoopInterest KeyInput::Prepare(LoopClock::time_point now) {
  if (!reading_ || !terminal_.is_open()) return {};
  LoopInterest interest;
  const std::size_t room = RoomNow();
  if (!waiting_.empty()) {
    // Keys wait for room: handed on as soon as the program has taken one.
    if (room > 0) interest.deadline = now;
    return interest;
  }
  // A full keyboard leaves the bytes in the terminal until it has room.
  if (room > 0) interest = {terminal_.fd(), POLLIN, std::nullopt};
  if (decoder_.pending()) interest.deadline = last_byte_ + KeyDecoder::kEscapeTimeout;
  return interest;
}

void KeyInput::Dispatch(const LoopEvent& event) {
  if (!reading_ || !terminal_.is_open()) return;
  DeliverWaiting();
  if (event.revents & POLLIN) {
    if (waiting_.empty()) ReadKeys(RoomNow(), event.now);
  } else if (event.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    ended_ = true;
  }
  // Whatever else happened in the round: a pending Esc whose pause is over
  // stands alone, and so does one that no byte can follow any more; but
  // bytes left in the terminal for want of room came right after the Esc:
  // it is not alone, and the next of them says what it begins.
  if (decoder_.pending() && (ended_ || event.now >= last_byte_ + KeyDecoder::kEscapeTimeout)) {
    if (!ended_ && BytesWaiting()) {
      if (waiting_.empty() && !(event.revents & POLLIN)) ReadKeys(1, event.now);
    } else {
      for (const KeyEvent& key : decoder_.TimePassed()) Deliver(key);
    }
  }
  if (ended_) reading_ = false;
}

void KeyInput::ReadKeys(std::size_t most, LoopClock::time_point now) {
  std::array<std::uint8_t, kMostBytesPerRead> buffer{};
  const std::size_t wanted = std::min(most, buffer.size());
  if (wanted == 0) return;
  const ssize_t n = ::read(terminal_.fd(), buffer.data(), wanted);
  if (n > 0) {
    last_byte_ = now;
    for (const KeyEvent& event : decoder_.Feed(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
      Deliver(event);
    }
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  ended_ = true;  // end of input or a failure: no more keys
}

void KeyInput::Deliver(const KeyEvent& event) {
  if (waiting_.empty() && RoomNow() > 0) {
    sink_(event);
  } else {
    waiting_.push_back(event);
  }
}

void KeyInput::DeliverWaiting() {
  while (!waiting_.empty() && RoomNow() > 0) {
    const KeyEvent event = waiting_.front();
    waiting_.pop_front();
    sink_(event);
  }
}

bool KeyInput::BytesWaiting() const {
  pollfd entry{terminal_.fd(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

}  // namespace host
