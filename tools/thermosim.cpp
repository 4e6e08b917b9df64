// thermosim: a simulated thermometer that sends readings down any tty, or
// into a pty pair it creates (--pty), for trying the logger without a
// measuring device. SIGINT, SIGTERM and SIGHUP end it cleanly, putting the
// device's settings back.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/thermosim_app.h"

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void RequestStop(int) { stop_requested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  return thermosim::RunThermosim(args, stdout, stderr, stop_requested);
}
