// The hand-over of a line between the program's thread and the bridge's
// device thread, through a real pty with the driver installed: the
// program's thread goes idle in the keyboard-status poll (a real idle wait
// that waits on the line and runs the handler of what comes itself) and
// busy (taking bytes, plain work, work in a masked region) at random, while
// a writer sends a numbered stream. Every byte arrives once and in order,
// and both threads delivered some of them: who ran the driver's handler is
// counted by a handler chained in front of it.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "host/idle_wait.h"
#include "host/lines/serial_ports.h"
#include "machine/pc.h"
#include "serial/com_state.h"
#include "tests/host/lines/serial_bridge_fixture.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using serialhosttest::NumberedByte;

// Never more in flight than the driver's queue holds: the system itself
// then drops nothing, whatever the program's thread does meanwhile.
constexpr std::size_t kWindow = 100;
static_assert(kWindow < ComRxSlots);
constexpr std::size_t kLongestChunk = 32;  // beyond the pace's burst, so the pace holds some
// One character at 19200 bit/s 8N1.
constexpr std::chrono::microseconds kCharacterTime{521};

// Who ran the driver's handler, counted in bytes it queued.
struct HandlerRuns {
  pc::InterruptHandler driver = nullptr;
  std::thread::id program;
  std::atomic<bool> program_idles{false};  // the program's thread is in an idle spell
  std::atomic<std::uint64_t> in_idle_wait{0};     // the program's thread, within the keyboard-status poll
  std::atomic<std::uint64_t> on_enabling{0};      // the program's thread, as it ended a masked region
  std::atomic<std::uint64_t> by_device_thread{0};
  std::atomic<std::uint64_t> by_device_thread_while_busy{0};
};

// A vector holds a plain function: it finds the running test's counts here.
std::atomic<HandlerRuns*> handler_runs{nullptr};

void CountingHandler() {
  HandlerRuns& runs = *handler_runs.load();
  // The flag is held: only this handler changes the count meanwhile.
  const std::uint16_t before = ComRxCount.load();
  runs.driver();
  const std::uint64_t queued = static_cast<std::uint16_t>(ComRxCount.load() - before);
  if (std::this_thread::get_id() == runs.program) {
    (runs.program_idles.load() ? runs.in_idle_wait : runs.on_enabling) += queued;
  } else {
    runs.by_device_thread += queued;
    if (!runs.program_idles.load()) runs.by_device_thread_while_busy += queued;
  }
}

// Whether the thread sleeps now; yes when that cannot be told. The
// program's thread sleeps during an idle spell only in the idle wait (or,
// rarely, on a lock on its way out).
bool Sleeps(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which may itself hold ')'.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return true;
  return line[name_end + 2] == 'S';
}

struct StreamRun {
  std::size_t total;
  // Unpaced: the line runs this many times faster, and the writer sends as
  // fast as the window lets it; otherwise it keeps to the line rate.
  int line_rate_multiplier;
  std::uint32_t seed;
};

class SerialHandOver : public serialhosttest::BridgeFixture {
 protected:
  SerialHandOver() { machine_.SetIdleWaiter(&idle_); }
  ~SerialHandOver() override {
    // The device thread counts events that wake the idle wait: it ends first.
    if (bridge_) bridge_->Stop();
    machine_.SetIdleWaiter(nullptr);
    handler_runs.store(nullptr);
  }

  void RunStream(const StreamRun& run);

  host::IdleWait idle_{machine_};
  HandlerRuns runs_;
};

void SerialHandOver::RunStream(const StreamRun& run) {
  ASSERT_TRUE(idle_.valid());
  testsupport::PtyPair pair;
  host::BridgeOptions options;
  options.pacing.line_rate_multiplier = run.line_rate_multiplier;
  // Wired as the host wires its ports: bytes are held for the program once
  // the driver's interrupt can reach the processor.
  auto created = host::BridgeToDevice(uart_, pair.slave_path(), options);
  if (created) {
    created.value()->WatchReceivePath(
        [this] { return machine_.ReceivedDataReachesProcessor(uart_, serialhosttest::kPort1Line); });
  }
  StartBridge(std::move(created));
  if (HasFatalFailure()) return;
  idle_.WaitOnLines({bridge_.get()});
  InstallDriver();
  if (HasFatalFailure()) return;

  runs_.driver = machine_.cpu.GetVector(ComVectorNo);
  runs_.program = std::this_thread::get_id();
  handler_runs.store(&runs_);
  machine_.cpu.SetVector(ComVectorNo, CountingHandler);

  // Raw at 19200 bit/s before anything is sent: a cooked line would echo and translate.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const termios t = serialhosttest::TermiosOf(pair.slave());
    return cfgetispeed(&t) == B19200 && (t.c_cflag & CSIZE) == CS8 && (t.c_lflag & ICANON) == 0;
  }));

  const bool keeps_line_rate = run.line_rate_multiplier == 1;
  const pid_t program_thread = ::gettid();
  std::atomic<std::size_t> written{0};
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> writer_failed{false};
  std::atomic<bool> give_up{false};
  std::thread writer([&] {
    std::mt19937 rng(run.seed + 1);
    std::uniform_int_distribution<std::size_t> chunk_size(1, kLongestChunk);
    std::string chunk;
    std::size_t sent = 0;
    while (sent < run.total && !give_up.load()) {
      const std::size_t in_flight = sent - taken.load();
      // While the program idles, bytes come once it has gone to sleep, so
      // that they find it waiting on the line, not about to.
      if (in_flight >= kWindow || (runs_.program_idles.load() && !Sleeps(program_thread))) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      const std::size_t size = std::min({chunk_size(rng), run.total - sent, kWindow - in_flight});
      chunk.clear();
      for (std::size_t i = 0; i < size; ++i) chunk.push_back(static_cast<char>(NumberedByte(sent + i)));
      try {
        pair.Type(chunk);
      } catch (const std::exception&) {
        writer_failed.store(true);
        return;
      }
      sent += size;
      written.store(sent);
      // A device sends no faster than its line.
      if (keeps_line_rate) std::this_thread::sleep_for(size * kCharacterTime);
    }
  });

  enum class Spell { kIdle, kTake, kWork, kMasked };
  std::mt19937 rng(run.seed);
  std::discrete_distribution<int> spell_of({3, 3, 2, 2});
  std::uniform_int_distribution<std::size_t> idle_for(1, 12);
  std::uniform_int_distribution<std::size_t> take_up_to(1, 48);
  std::uniform_int_distribution<int> work_us(0, 3000);
  std::uniform_int_distribution<int> masked_us(0, 1000);
  const auto spin = [](std::chrono::microseconds length) {
    const Clock::time_point until = Clock::now() + length;
    while (Clock::now() < until) {
    }
  };

  std::size_t wrong = 0;
  std::size_t first_wrong = run.total;
  std::uint64_t idle_spells = 0;
  const Clock::time_point limit = Clock::now() + 60s;
  while (taken.load() < run.total && Clock::now() < limit) {
    switch (static_cast<Spell>(spell_of(rng))) {
      case Spell::kIdle: {
        // Idle until a few bytes came, or until none can come: all that
        // were sent were handed on and the window lets the writer send no more.
        const auto more_may_come = [&] {
          const std::size_t sent = written.load();
          if (sent < run.total && sent - taken.load() < kWindow) return true;
          return bridge_->status().delivered < sent;
        };
        const std::size_t wanted = idle_for(rng);
        const std::uint16_t at_start = ComRxCount.load();
        ++idle_spells;
        runs_.program_idles.store(true);
        while (static_cast<std::size_t>(ComRxCount.load() - at_start) < wanted && more_may_come() &&
               Clock::now() < limit) {
          machine_.KeyStatus();
        }
        runs_.program_idles.store(false);
        break;
      }
      case Spell::kTake:
        for (std::size_t n = take_up_to(rng); n > 0 && ComRxCount.load() != 0; --n) {
          const std::size_t at = taken.load();
          if (ComReadChar() != NumberedByte(at) && wrong++ == 0) first_wrong = at;
          taken.store(at + 1);
        }
        break;
      case Spell::kWork:
        spin(std::chrono::microseconds(work_us(rng)));
        break;
      case Spell::kMasked:
        pc::DisableInterrupts();
        spin(std::chrono::microseconds(masked_us(rng)));
        pc::EnableInterrupts();
        break;
    }
  }
  give_up.store(true);
  writer.join();

  const host::BridgeStatus status = bridge_->status();
  const std::string counts = "handler runs: idle wait " + std::to_string(runs_.in_idle_wait.load()) +
                             ", program enabling " + std::to_string(runs_.on_enabling.load()) + ", device thread " +
                             std::to_string(runs_.by_device_thread.load()) + " (while busy " +
                             std::to_string(runs_.by_device_thread_while_busy.load()) + "); idle spells " +
                             std::to_string(idle_spells) + "; device thread wake-ups " +
                             std::to_string(status.wakeups);
  RecordProperty("handler_runs", counts);
  EXPECT_FALSE(writer_failed.load());
  EXPECT_EQ(taken.load(), run.total) << "bytes lost or the stream stalled; " << counts;
  EXPECT_EQ(wrong, 0u) << "first wrong byte at " << first_wrong << "; " << counts;
  EXPECT_EQ(status.delivered, run.total) << counts;
  EXPECT_EQ(ComRxCount.load(), 0u);
  EXPECT_EQ(runs_.in_idle_wait + runs_.on_enabling + runs_.by_device_thread, run.total) << counts;
  // Both sides of the hand-over did the line's work.
  EXPECT_GT(runs_.in_idle_wait.load(), 0u) << counts;
  EXPECT_GT(runs_.by_device_thread_while_busy.load(), 0u) << counts;
}

TEST_F(SerialHandOver, AtTheLineRateEveryByteArrivesOnceAndInOrder) {
  RunStream({.total = 4000, .line_rate_multiplier = 1, .seed = 17});
}

TEST_F(SerialHandOver, UnpacedEveryByteArrivesOnceAndInOrder) {
  RunStream({.total = 20'000, .line_rate_multiplier = 1000, .seed = 1917});
}

}  // namespace
