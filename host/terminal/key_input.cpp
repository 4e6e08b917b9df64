#include "host/terminal/key_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>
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
    : KeyInput(terminal, [&machine](const KeyEvent& event) { TypeOn(machine, event); }) {}

KeyInput::KeyInput(const Terminal& terminal, Sink sink)
    : terminal_(terminal), sink_(std::move(sink)), decoder_(terminal.capabilities().keys, terminal.capabilities().charset) {}

LoopInterest KeyInput::Prepare(LoopClock::time_point) {
  if (!reading_ || !terminal_.is_open()) return {};
  LoopInterest interest{terminal_.fd(), POLLIN, std::nullopt};
  if (decoder_.pending()) interest.deadline = last_byte_ + KeyDecoder::kEscapeTimeout;
  return interest;
}

void KeyInput::Dispatch(const LoopEvent& event) {
  if (!reading_ || !terminal_.is_open()) return;
  bool ended = false;
  if (event.revents & POLLIN) {
    std::array<std::uint8_t, 256> buffer{};
    const ssize_t n = ::read(terminal_.fd(), buffer.data(), buffer.size());
    if (n > 0) {
      last_byte_ = event.now;
      for (const KeyEvent& key : decoder_.Feed(std::span(buffer.data(), static_cast<std::size_t>(n)))) sink_(key);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended = true;  // end of input or a failure: no more keys
    }
  } else if (event.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    ended = true;
  }
  // Whatever else happened in the round: a pending Esc whose pause is over
  // stands alone, and so does one that no byte can follow any more.
  if (decoder_.pending() && (ended || event.now >= last_byte_ + KeyDecoder::kEscapeTimeout)) {
    for (const KeyEvent& key : decoder_.TimePassed()) sink_(key);
  }
  if (ended) reading_ = false;
}

}  // namespace host
