// The end of a session: everything put back as found, once, whichever way
// the run ends.

#include "host/host_session.h"

#include "host/loop/diagnostics.h"

namespace host {

void HostSession::Teardown() noexcept {
  // Called again from inside itself (a report that ends the program), it
  // returns; from another thread, it waits until the first call is done.
  if (tearing_down_.load() == std::this_thread::get_id()) return;
  MutexLock lock(teardown_);
  if (torn_down_) return;
  tearing_down_.store(std::this_thread::get_id());
  signals_.SetResizeListener(nullptr);
  EventLoop& loop = idle_waiter_.loop();
  if (keys_) loop.Remove(*keys_);
  if (renderer_) {
    loop.Remove(*renderer_);
    renderer_->Stop();
  }
  const bool drawn = renderer_ && renderer_->statistics().frames > 0;
  if (terminal_) terminal_->Close();
  ports_.Stop();
  // "offline", and the queue on the disk, within about a second; what it
  // reports meanwhile goes out with the rest.
  if (mqtt_) mqtt_->Stop();
  // Everything is put back: what is left is text for readers that may
  // have stopped reading, each write with a deadline, and a break signal
  // meanwhile ends the process at once with the way out's exit code.
  loop.Remove(signals_);
  signals_.Release();
  Diagnostics().LeaveLoop(Renderer::kStopLimit);
  // Below the last screen, what it drew over.
  Diagnostics().ScreenEnded(drawn);
  torn_down_ = true;
  tearing_down_.store(std::thread::id{});
}

}  // namespace host
