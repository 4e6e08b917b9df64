#pragma once
// Sources and descriptors for the loop's own tests: a source whose interest
// the test scripts and which keeps what each dispatch was told, and a pipe
// to make a descriptor readable.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string_view>
#include <vector>

#include "host/base/unique_fd.h"
#include "host/loop/event_loop.h"

namespace looptest {

class ScriptedSource final : public host::LoopSource {
 public:
  host::LoopInterest Prepare(host::LoopClock::time_point now) override {
    ++prepared;
    return interest ? interest(now) : host::LoopInterest{};
  }
  void Dispatch(const host::LoopEvent& event) override {
    dispatched.push_back(event);
    if (on_dispatch) on_dispatch();
  }
  void ProgramIdles() override { ++idled; }

  std::function<host::LoopInterest(host::LoopClock::time_point now)> interest;
  std::function<void()> on_dispatch;
  std::vector<host::LoopEvent> dispatched;
  int prepared = 0;
  int idled = 0;
};

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = host::UniqueFd(fds[0]);
      write = host::UniqueFd(fds[1]);
    }
  }
  int read_end() const { return read.get(); }
  void Write(std::string_view bytes) const {
    [[maybe_unused]] const ssize_t n = ::write(write.get(), bytes.data(), bytes.size());
  }
  host::UniqueFd read;
  host::UniqueFd write;
};

}  // namespace looptest
