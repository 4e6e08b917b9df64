#include "host/lines/serial_bridge.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "host/base/thread_name.h"
#include "host/base/timespec.h"

namespace host {

namespace {

// One set of bits for both waits.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLHUP == POLLHUP && EPOLLERR == POLLERR);

bool SameFraming(const machine::LineSettings& a, const machine::LineSettings& b) {
  return a.divisor == b.divisor && a.data_bits == b.data_bits && a.parity == b.parity && a.stop_bits == b.stop_bits;
}

// The device thread takes no asynchronous signal: the host's break signals
// belong to their own thread. Faults stay deliverable.
void BlockAsynchronousSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, fault);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

Result<std::unique_ptr<SerialBridge>> SerialBridge::Create(machine::Uart8250& uart, std::unique_ptr<LineDevice> device,
                                                           DeviceOpener reopen, BridgeOptions options) {
  auto bridge = std::make_unique<SerialBridge>(CreateKey{}, uart, std::move(device), std::move(reopen), options);
  if (!bridge->wake_.valid()) {
    return ErrorFromErrno("cannot create the wake-up descriptor for", "a serial line", bridge->wake_.error_number());
  }
  if (bridge->device_watch_.get() < 0) {
    return ErrorFromErrno("cannot create the epoll descriptor for", "a serial line", errno);
  }
  return bridge;
}

SerialBridge::SerialBridge(CreateKey, machine::Uart8250& uart, std::unique_ptr<LineDevice> device,
                           DeviceOpener reopen, BridgeOptions options)
    : uart_(uart),
      reopen_(std::move(reopen)),
      options_(std::move(options)),
      device_watch_(::epoll_create1(EPOLL_CLOEXEC)),
      device_(std::move(device)),
      pacer_(options.pacing) {
  connected_.store(device_ != nullptr);
  wanted_.settings = uart_.line_settings();
  const machine::ModemOutputs outputs = uart_.modem_outputs();
  wanted_.dtr = outputs.dtr;
  wanted_.rts = outputs.rts;
  uart_.ConnectLine(this);
  uart_.SetReceiverReadListener([this] {
    // A handler reads RBR as it takes each byte on the deliverer's thread;
    // only a device thread waiting with bytes held for the read needs the
    // wake-up.
    if (held_for_read_.load() && waiting_.load()) Wake();
  });
}

SerialBridge::~SerialBridge() {
  Stop();
  uart_.SetReceiverReadListener(nullptr);
  uart_.ConnectLine(nullptr);
}

Status SerialBridge::Start() {
  if (stop_claimed_.load()) return Error{ErrorKind::kUnsupported, "cannot start a serial line again once stopped"};
  if (thread_.joinable()) return {};
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& error) {
    return Error{ErrorKind::kSystem, std::string("cannot start a serial line's thread: ") + error.what(),
                 error.code().value()};
  }
  return {};
}

void SerialBridge::Stop() noexcept {
  if (stop_claimed_.exchange(true)) return;
  stop_.store(true);
  Wake();
  // Ending the program from a handler this thread runs as the deliverer:
  // the device thread may wait for the delivery lock this thread holds, so
  // it is left to end once the handler returns, if ever; the line is put
  // back now.
  const bool delivering_here = deliverer_.load() == std::this_thread::get_id();
  if (thread_.joinable()) {
    if (delivering_here || thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  std::unique_lock lock(delivery_, std::defer_lock);
  if (!delivering_here) lock.lock();
  // The UART's last state, DTR and RTS as the driver's removal left them,
  // reaches the line before its settings are put back.
  if (device_) ApplyWanted();
  Unwatch();
  device_.reset();
  ++generation_;
  connected_.store(false);
}

void SerialBridge::WatchReceivePath(std::function<bool()> live) { receive_path_live_ = std::move(live); }

void SerialBridge::Wake() { wake_.Signal(); }

void SerialBridge::Transmit(std::uint8_t byte) {
  {
    std::lock_guard lock(mutex_);
    if (transmit_queue_.size() >= kTransmitQueueSize) {
      ++transmit_dropped_;
      return;
    }
    transmit_queue_.push_back(byte);
  }
  Wake();
}

void SerialBridge::LineSettingsChanged(const machine::LineSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    wanted_.settings = settings;
  }
  Wake();
}

void SerialBridge::ModemOutputsChanged(bool dtr, bool rts) {
  {
    std::lock_guard lock(mutex_);
    wanted_.dtr = dtr;
    wanted_.rts = rts;
  }
  Wake();
}

BridgeStatus SerialBridge::status() const {
  BridgeStatus status;
  status.connected = connected_.load();
  status.delivered = delivered_.load();
  status.buffered = buffered_.load();
  status.wakeups = wakeups_.load();
  status.reopen_attempts = reopen_attempts_.load();
  status.reconnects = reconnects_.load();
  std::lock_guard lock(mutex_);
  status.transmit_dropped = transmit_dropped_;
  status.last_problem = last_problem_;
  return status;
}

std::chrono::nanoseconds SerialBridge::thread_cpu_time() const {
  if (!cpu_clock_valid_.load()) return std::chrono::nanoseconds::zero();
  timespec used{};
  if (::clock_gettime(cpu_clock_.load(), &used) != 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void SerialBridge::Note(const Status& status) {
  if (status) return;
  std::lock_guard lock(mutex_);
  last_problem_ = status.error().message;
}

void SerialBridge::ApplyWanted() {
  Wanted wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = wanted_;
    // What is sent leaves in order; a vanished line takes nothing.
    if (outgoing_sent_ == outgoing_.size() && !transmit_queue_.empty()) {
      outgoing_.assign(transmit_queue_.begin(), transmit_queue_.end());
      outgoing_sent_ = 0;
      transmit_queue_.clear();
    }
  }
  if (!device_) {
    outgoing_.clear();
    outgoing_sent_ = 0;
    return;
  }
  if (!applied_settings_ || !SameFraming(*applied_settings_, wanted.settings)) {
    Note(device_->ApplyLineSettings(wanted.settings));
    applied_settings_ = wanted.settings;
  }
  if (applied_break_ != wanted.settings.break_on) {
    Note(device_->SetBreak(wanted.settings.break_on));
    applied_break_ = wanted.settings.break_on;
  }
  const std::pair modem{wanted.dtr, wanted.rts};
  if (applied_modem_ != modem) {
    Note(device_->SetModemOutputs(wanted.dtr, wanted.rts));
    applied_modem_ = modem;
  }
}

std::optional<SerialBridge::Clock::time_point> SerialBridge::DeliverReceived() {
  // The time of a read just now serves; looked up again only when the head
  // seems not yet due.
  Clock::time_point now{};
  if (!received_.empty()) now = last_read_ ? *last_read_ : Clock::now();
  last_read_.reset();
  held_for_read_.store(false);
  while (!received_.empty() && !stop_.load()) {
    // Until the program can take a byte as it comes, the UART receives it
    // anyway: a byte still unread is overrun, as on the chip.
    const bool held_for_program = !receive_path_live_ || receive_path_live_();
    if (held_for_program && !uart_.ReceiverEmpty()) {
      held_for_read_.store(true);  // the read listener wakes the device thread
      return std::nullopt;
    }
    const std::chrono::nanoseconds character_time = uart_.CharacterTime();
    if (pacer_.Take(received_.size(), now, character_time)) {
      now = Clock::now();
      const std::optional<Clock::time_point> later = pacer_.Take(received_.size(), now, character_time);
      if (later) return later;
    }
    const std::uint8_t byte = received_.Pop();
    const bool is_break = !breaks_.empty() && breaks_.front() == popped_;
    if (is_break) breaks_.pop_front();
    ++popped_;
    // Counted first: the handler below may hand the byte to the program
    // before Receive returns.
    buffered_.store(received_.size());
    delivered_.fetch_add(1);
    // With the driver's handler in place this runs it, here, on this thread.
    if (is_break) {
      uart_.ReceiveBreak();
    } else {
      uart_.Receive(byte);
    }
  }
  return std::nullopt;
}

void SerialBridge::ReadAvailable() {
  // A few rounds take what a busy line has ready without starving the rest.
  for (int round = 0; round < 4 && device_ && !received_.full(); ++round) {
    const std::span<std::uint8_t> room = received_.FreeSpan();
    const DeviceTransfer got = device_->Read(room);
    if (got.vanished) {
      Vanish();
      return;
    }
    for (const std::size_t at : got.breaks) breaks_.push_back(committed_ + at);
    committed_ += got.count;
    received_.Commit(got.count);
    buffered_.store(received_.size());
    if (got.count > 0) {
      last_read_ = Clock::now();
      pacer_.Arrived(*last_read_);
    }
    if (got.count < room.size()) return;
  }
}

void SerialBridge::WriteOutgoing() {
  if (!device_ || outgoing_sent_ == outgoing_.size()) return;
  const DeviceTransfer put =
      device_->Write(std::span<const std::uint8_t>(outgoing_).subspan(outgoing_sent_));
  if (put.vanished) {
    Vanish();
    return;
  }
  outgoing_sent_ += put.count;
}

void SerialBridge::Vanish() {
  // Closed at once: a dead descriptor would keep the poll awake.
  Unwatch();
  device_.reset();
  ++generation_;
  connected_.store(false);
  outgoing_.clear();
  outgoing_sent_ = 0;
  reopen_at_ = Clock::now() + options_.reopen_interval;
  if (options_.report) options_.report(options_.name + " vanished" + (reopen_ ? "; waiting for it to come back" : ""));
}

SerialBridge::DeliveryLock::DeliveryLock(SerialBridge& bridge) : bridge_(bridge), lock_(bridge.delivery_, std::defer_lock) {
  Lock();
}

SerialBridge::DeliveryLock::~DeliveryLock() {
  if (lock_.owns_lock()) Unlock();
}

void SerialBridge::DeliveryLock::Lock() {
  lock_.lock();
  bridge_.deliverer_.store(std::this_thread::get_id());
}

void SerialBridge::DeliveryLock::Unlock() {
  bridge_.deliverer_.store(std::thread::id{});
  lock_.unlock();
}

void SerialBridge::TryReopen(DeliveryLock& lock) {
  reopen_attempts_.fetch_add(1);
  // A connection can take seconds; without a line nobody else needs the lock.
  lock.Unlock();
  Result<std::unique_ptr<LineDevice>> opened = reopen_();
  lock.Lock();
  if (!opened) {
    reopen_at_ = Clock::now() + options_.reopen_interval;
    return;
  }
  device_ = std::move(opened).value();
  ++generation_;
  // The same settings and modem lines as before, all of them again.
  applied_settings_.reset();
  applied_break_.reset();
  applied_modem_.reset();
  connected_.store(true);
  reconnects_.fetch_add(1);
  if (options_.report) options_.report(options_.name + " is back");
}

void SerialBridge::ServeDevice(unsigned events) {
  if (events & POLLIN) ReadAvailable();
  if (device_ && (events & (POLLHUP | POLLERR | POLLNVAL))) Vanish();
  if (device_ && (events & POLLOUT)) WriteOutgoing();
}

void SerialBridge::Unwatch() {
  if (watched_fd_ < 0) return;
  ::epoll_ctl(device_watch_.get(), EPOLL_CTL_DEL, watched_fd_, nullptr);
  watched_fd_ = -1;
  watched_events_ = 0;
}

void SerialBridge::WatchDevice() {
  // The line stays in the set while it is open; only its events change,
  // which costs less than taking it out and putting it back.
  const int fd = device_ ? device_->descriptor() : -1;
  if (watched_fd_ != fd) Unwatch();
  if (fd < 0) return;
  unsigned events = 0;
  // While the program's thread waits on the line, its bytes are that
  // thread's; a hang-up is reported to both, and either may close the line.
  if (!program_waits_ && !received_.full()) events |= EPOLLIN;  // full: the kernel holds the rest
  if (outgoing_sent_ < outgoing_.size()) events |= EPOLLOUT;
  if (watched_fd_ == fd && watched_events_ == events) return;
  epoll_event entry{};
  entry.events = events;
  entry.data.fd = fd;
  const int operation = watched_fd_ == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(device_watch_.get(), operation, fd, &entry) == 0) {
    watched_fd_ = fd;
    watched_events_ = events;
  }
}

std::optional<SerialBridge::IdleWatch> SerialBridge::WatchFromIdleWait() {
  // Asked again from inside a handler this thread runs as the deliverer.
  if (deliverer_.load() == std::this_thread::get_id()) return std::nullopt;
  std::unique_lock lock(delivery_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;  // the device thread is at work: it stays the one
  if (stop_.load() || program_waits_ || !device_ || received_.full()) return std::nullopt;
  // Bytes held until the program reads the receiver go on when it does,
  // from the device thread the read wakes.
  if (!received_.empty() && !paced_until_) return std::nullopt;
  program_waits_ = true;
  WatchDevice();
  IdleWatch watch;
  watch.descriptor = device_->descriptor();
  if (!received_.empty()) watch.until = paced_until_;
  watch.generation = generation_;
  return watch;
}

void SerialBridge::ReturnFromIdleWait(const IdleWatch& watch, short revents) {
  DeliveryLock lock(*this);
  program_waits_ = false;
  // A line that vanished meanwhile took its descriptor with it.
  if (watch.generation == generation_ && device_) ServeDevice(static_cast<unsigned short>(revents));
  paced_until_ = DeliverReceived();
  WatchDevice();
  // Left to the device thread: bytes the pace or the program still holds,
  // and a vanished line to open again.
  if (!received_.empty() || !device_) Wake();
}

void SerialBridge::DoDeviceWork() {
  ApplyWanted();
  WriteOutgoing();
  if (!program_waits_) paced_until_ = DeliverReceived();
}

void SerialBridge::Run() {
  NameThisThread("teplota-serial");
  BlockAsynchronousSignals();
  clockid_t clock{};
  if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
    cpu_clock_.store(clock);
    cpu_clock_valid_.store(true);
  }

  DeliveryLock lock(*this);
  while (!stop_.load()) {
    DoDeviceWork();
    if (stop_.load()) break;

    // While the program's thread waits on the line, its pace is that thread's.
    std::optional<Clock::time_point> deadline;
    if (!program_waits_) deadline = paced_until_;
    if (!device_ && reopen_ && (!deadline || reopen_at_ < *deadline)) deadline = reopen_at_;
    WatchDevice();

    waiting_.store(true);
    // A read of RBR between the delivery above and the flag going up woke nobody.
    const bool receiver_freed = held_for_read_.load() && uart_.ReceiverEmpty();
    timespec timeout{};
    const timespec* wait_for = nullptr;
    if (receiver_freed) {
      wait_for = &timeout;
    } else if (deadline) {
      timeout = ToTimespec(*deadline - Clock::now());
      wait_for = &timeout;
    }
    lock.Unlock();
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {device_watch_.get(), POLLIN, 0}};
    const int ready = ::ppoll(fds, 2, wait_for, nullptr);
    waiting_.store(false);
    wakeups_.fetch_add(1);
    lock.Lock();
    if (ready < 0) continue;  // EINTR; the loop looks again

    if (fds[0].revents & POLLIN) wake_.Clear();
    if (fds[1].revents & POLLIN) {
      // The set may have changed since the poll: asked again, without waiting.
      epoll_event event{};
      if (::epoll_wait(device_watch_.get(), &event, 1, 0) == 1 && device_ && event.data.fd == watched_fd_) {
        ServeDevice(event.events);
      }
    }
    if (!device_ && reopen_ && Clock::now() >= reopen_at_) TryReopen(lock);
  }
  cpu_clock_valid_.store(false);
  // Stop applies what the UART asked last and closes the line.
}

}  // namespace host
