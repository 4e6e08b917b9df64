#include "host/lines/line_receiver.h"

#include <poll.h>

#include <algorithm>

namespace host {

LineReceiver::LineReceiver(machine::Uart8250& uart, PacerSettings pacing) : uart_(uart), pace_(pacing) {
  held_.reserve(kChunk);
}

void LineReceiver::DeviceChanged() {
  kernel_may_hold_ = false;
  streaming_ = false;
}

LoopInterest LineReceiver::Interest(int descriptor, LoopClock::time_point now) const {
  std::optional<LoopClock::time_point> due;
  const std::chrono::nanoseconds step = pace_.Step(uart_.CharacterTime());
  const bool live = ReceivePathLive();
  if (held() > 0) {
    if (live) {
      // The program's read of the receiver, or its idle wait, comes first.
      if (!uart_.ReceiverEmpty() || budget_ == 0) return {};
      due = now;
    } else {
      // Unread, the last character is overrun a character time after it came.
      due = uart_.ReceiverEmpty() ? now : std::max(now, last_delivery_ + step);
    }
    return {-1, 0, due};
  }
  if (live && (budget_ == 0 || !uart_.ReceiverEmpty())) return {};
  if (kernel_may_hold_) {
    due = std::max(now, pace_.When(kBatch, uart_.CharacterTime()));
  } else if (streaming_) {
    // Never so long that a fast line could fill what the kernel holds.
    const auto gather = std::min<std::chrono::nanoseconds>(kCoalesce, step * 512);
    due = std::max(now, last_read_ + gather);
  } else {
    return {descriptor, POLLIN, std::nullopt};
  }
  return {-1, 0, due};
}

void LineReceiver::Hold(std::span<const std::uint8_t> bytes, const std::vector<std::size_t>& breaks) {
  if (held_at_ == held_.size()) {
    held_.clear();
    held_at_ = 0;
  }
  auto next_break = breaks.begin();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool is_break = next_break != breaks.end() && *next_break == i;
    if (is_break) ++next_break;
    held_.push_back({bytes[i], is_break});
  }
}

void LineReceiver::DeliverHeld(LoopClock::time_point now) {
  const std::chrono::nanoseconds step = pace_.Step(uart_.CharacterTime());
  // A character unread for a character time is overrun, but only once the
  // program has run for that long after it came: a look before that time
  // and one after it. A program that was not running (stopped, or waiting
  // for a processor) meanwhile could not have read it.
  // Calls in one round are one look.
  if (now != last_look_) {
    look_before_ = last_look_;
    last_look_ = now;
  }
  const LoopClock::time_point previous_look = look_before_;
  while (held_at_ < held_.size()) {
    if (ReceivePathLive()) {
      if (!uart_.ReceiverEmpty() || budget_ == 0) return;
      --budget_;
    } else if (!uart_.ReceiverEmpty() && (now < last_delivery_ + step || previous_look < last_delivery_ + step)) {
      return;
    }
    const Received next = held_[held_at_++];
    last_delivery_ = now;
    ++delivered_;
    // With the driver's handler in place this runs it, here, on this thread.
    if (next.is_break) {
      uart_.ReceiveBreak();
    } else {
      uart_.Receive(next.byte);
    }
  }
}

bool LineReceiver::Receive(LineDevice& device, LoopClock::time_point now) {
  // The line was watched after a lone reading and its next one came within
  // a coalescing interval: a stream begins. Its readings gather in the
  // kernel until the interval after the lone one is over, as they would
  // for a look then. Read at once, this one would change the screen
  // between two frames, and the next frame would come with the read after
  // it, before the program had taken that read's readings: from there on
  // every reading would wait an interval longer to be drawn.
  if (!streaming_ && !kernel_may_hold_ && held() == 0 && now - last_read_ < kCoalesce) {
    streaming_ = true;
    return true;
  }
  DeliverHeld(now);
  const std::chrono::nanoseconds character_time = uart_.CharacterTime();
  std::array<std::uint8_t, kChunk> buffer{};
  // Reads that brought only the line's protocol (a network line's
  // commands) take no character time; a few of them a round at most.
  int protocol_reads = 0;
  while (held() == 0) {
    const std::size_t allowed = pace_.Allowed(now, character_time);
    const bool live = ReceivePathLive();
    std::size_t room = std::min(allowed, buffer.size());
    if (live) room = std::min(room, budget_);
    // After a read of protocol alone a line is flooded with it: it is read
    // a chunk at a time, which its own limit on commands bounds.
    if (protocol_reads > 0) room = buffer.size();
    if (room == 0) {
      // Held by the pace: the next read when a few characters are due.
      kernel_may_hold_ = allowed == 0;
      streaming_ = true;
      return true;
    }
    const DeviceTransfer got = device.Read(std::span(buffer.data(), room));
    if (got.vanished) return false;
    if (got.count == 0) {
      if (got.filled) {
        kernel_may_hold_ = true;
        streaming_ = true;
        if (++protocol_reads < kProtocolReads) continue;
        return true;
      }
      pace_.FoundEmpty(now);
      kernel_may_hold_ = false;
      streaming_ = false;
      return true;
    }
    pace_.Took(got.count, now, character_time);
    const bool full = got.count == room || got.filled;
    if (!full) pace_.FoundEmpty(now);
    // The next read a coalescing interval on, so that a stream's next
    // readings gather meanwhile. Not after a lone reading, though: one that
    // came to a watched line after a quiet spell, ended by its line end,
    // with the kernel holding nothing more. A look an interval on would find
    // nothing, so the descriptor is watched again at once. A stream's second
    // reading comes within the interval and is read with the coalescing
    // again from there, so a stream is still read once an interval.
    const std::uint8_t last = buffer[got.count - 1];
    const bool lone = !streaming_ && !full && now - last_read_ >= kCoalesce && (last == '\r' || last == '\n') &&
                      got.breaks.empty();
    streaming_ = !lone;
    last_read_ = now;
    // A read as large as the pace allowed is a stream at the line's rate:
    // the rest comes with the next read, a coalescing interval on. One as
    // large as the budget waits for the program to idle; one as large as
    // the buffer goes on at once.
    kernel_may_hold_ = full && room < allowed;
    Hold(std::span(buffer.data(), got.count), got.breaks);
    DeliverHeld(now);
    if (!full || room == allowed || (live && budget_ == 0)) return true;
  }
  return true;
}

}  // namespace host
