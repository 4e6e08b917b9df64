// What the screen costs the program: 10,000 lines written into video memory
// through the scrolling path while the renderer draws them on a pty, once
// with the pty read as fast as it comes and once with nobody reading it.
// The two must cost the same: writing the screen never waits for the
// terminal. Also the time from a change in video memory to its bytes on
// the terminal.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "host/terminal/renderer.h"
#include "host/terminal/terminal.h"
#include "machine/video_memory.h"
#include "tests/host/terminal/screen_patterns.h"

namespace {

constexpr int kLines = 10000;

// A pty whose master side plays the user's terminal.
class Pty {
 public:
  Pty() {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    std::array<char, 256> name{};
    if (openpty(&master_, &slave_, name.data(), nullptr, &size) != 0) {
      std::perror("openpty");
      std::abort();
    }
    path_ = name.data();
  }
  ~Pty() {
    close(slave_);
    close(master_);
  }
  int master() const { return master_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Reads the master side as fast as bytes arrive.
class FastReader {
 public:
  explicit FastReader(int fd) : thread_([this, fd] {
      std::array<char, 65536> buffer{};
      while (!done_.load()) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 10) > 0 && read(fd, buffer.data(), buffer.size()) <= 0) return;
      }
    }) {}
  ~FastReader() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

host::Terminal OpenTerminal(const Pty& pty) {
  auto opened = host::Terminal::Open(pty.path(), "xterm-256color");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    std::abort();
  }
  return std::move(opened).value();
}

void WriteLines(benchmark::State& state, bool read_fast) {
  Pty pty;
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  std::optional<FastReader> reader;
  if (read_fast) reader.emplace(pty.master());
  host::Renderer renderer(memory, terminal);
  screen_patterns::LineWriter writer(memory);
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i, ++n) {
      writer.WriteLine(screen_patterns::LineText(n), screen_patterns::LineAttribute(n));
    }
  }
  renderer.Stop();
  const host::Renderer::Statistics stats = renderer.statistics();
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(stats.frames);
  state.counters["terminal_bytes"] = static_cast<double>(stats.bytes);
  state.counters["scroll_frames"] = static_cast<double>(stats.terminal_scrolls);
}

void BM_TenThousandLines_TerminalReadsFast(benchmark::State& state) { WriteLines(state, true); }
void BM_TenThousandLines_NobodyReads(benchmark::State& state) { WriteLines(state, false); }
BENCHMARK(BM_TenThousandLines_TerminalReadsFast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenThousandLines_NobodyReads)->Unit(benchmark::kMillisecond)->UseRealTime();

// One cell changes on an idle screen (as when a reading arrives); the time
// until its glyph has reached the terminal.
void BM_ChangeReachesTheTerminal(benchmark::State& state) {
  Pty pty;
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  host::Renderer renderer(memory, terminal);
  std::array<char, 65536> buffer{};
  const auto drain = [&](char wanted) {
    for (;;) {
      pollfd entry{pty.master(), POLLIN, 0};
      if (poll(&entry, 1, 1000) <= 0) return false;
      const ssize_t got = read(pty.master(), buffer.data(), buffer.size());
      if (got <= 0) return false;
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer[static_cast<std::size_t>(i)] == wanted) return true;
      }
    }
  };
  memory.Write(0, 0, {'@', 0x07});
  drain('@');
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the screen is idle again
    state.ResumeTiming();
    const char glyph = static_cast<char>('A' + i++ % 26);
    memory.Write(1, 1, {static_cast<std::uint8_t>(glyph), 0x07});
    if (!drain(glyph)) {
      state.SkipWithError("the change never reached the terminal");
      break;
    }
  }
  renderer.Stop();
}
BENCHMARK(BM_ChangeReachesTheTerminal)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
