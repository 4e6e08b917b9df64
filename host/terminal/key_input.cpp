#include "host/terminal/key_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "host/base/thread_name.h"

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
    : terminal_(terminal), sink_(std::move(sink)), decoder_(terminal.capabilities().keys, terminal.capabilities().charset) {
  thread_ = std::thread([this] { Run(); });
}

KeyInput::~KeyInput() { Stop(); }

void KeyInput::Stop() {
  std::lock_guard lock(stop_lock_);
  if (!thread_.joinable()) return;
  stopping_.store(true);
  stop_.Signal();
  thread_.join();
}

void KeyInput::Run() {
  NameThisThread("teplota-keys");
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_byte{};
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    if (stopping_.load()) return;
    // Without an eventfd, Stop() is seen by looking now and then.
    int timeout = stop_.valid() ? -1 : 30;
    if (decoder_.pending()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          last_byte + KeyDecoder::kEscapeTimeout - Clock::now());
      const int wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    pollfd entries[2] = {{terminal_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    const int ready = poll(entries, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents & POLLIN) return;
    if (ready == 0) {
      if (!decoder_.pending() || Clock::now() < last_byte + KeyDecoder::kEscapeTimeout) continue;
      for (const KeyEvent& event : decoder_.TimePassed()) sink_(event);
      continue;
    }
    if (entries[0].revents & POLLIN) {
      const ssize_t n = read(terminal_.fd(), buffer.data(), buffer.size());
      if (n > 0) {
        last_byte = Clock::now();
        for (const KeyEvent& event : decoder_.Feed(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
          sink_(event);
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    // The terminal hung up or failed: no more keys. Wait for Stop().
    if (entries[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      pollfd stop{stop_.fd(), POLLIN, 0};
      while (!stopping_.load()) poll(&stop, 1, stop_.valid() ? -1 : 30);
      return;
    }
  }
}

}  // namespace host
