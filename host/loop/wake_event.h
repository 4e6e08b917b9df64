#pragma once
// A wake-up that a thread can sleep on in poll() next to other descriptors:
// an eventfd. Signal() is one non-blocking write, cheap enough for the
// program's thread; the count persists until Clear(), so a signal given
// before the sleeper gets to poll() is never lost.

namespace host {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // False when the eventfd could not be made (then Signal does nothing);
  // error_number() tells why.
  bool valid() const { return fd_ >= 0; }
  int error_number() const { return error_number_; }
  int fd() const { return fd_; }

  void Signal() const;
  // Takes the pending signals; true when there were any.
  bool Clear() const;
  // Whether a signal is pending, without taking it.
  bool Pending() const;

 private:
  int fd_ = -1;
  int error_number_ = 0;
};

}  // namespace host
