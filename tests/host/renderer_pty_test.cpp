// The renderer against a pty: what it writes, and that a terminal which
// stops reading holds up nobody but the renderer.

#include "host/renderer.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "machine/video_memory.h"
#include "tests/host/screen_patterns.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PtyPair;

host::Terminal OpenTerminal(const PtyPair& pty) {
  auto opened = host::Terminal::Open(pty.slave_path(), "xterm-256color");
  if (auto* error = std::get_if<host::TerminalError>(&opened)) throw std::runtime_error(error->Describe());
  return std::move(std::get<host::Terminal>(opened));
}

// Reads the master side on a thread of its own until stopped.
class Drain {
 public:
  explicit Drain(const PtyPair& pty) : thread_([this, &pty] {
      while (!done_.load()) {
        const std::string part = pty.ReadUntilQuiet(5ms);
        std::lock_guard lock(mutex_);
        text_ += part;
      }
    }) {}
  ~Drain() { Finish(); }
  std::string Finish() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

TEST(RendererPtyTest, StalledTerminalBlocksNeitherTheProgramNorStop) {
  PtyPair pty;  // nobody reads its master side
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  host::Renderer renderer(memory, terminal);

  // The program's side: many screens' worth of lines, as it writes them.
  auto program = std::async(std::launch::async, [&memory] {
    screen_patterns::LineWriter writer(memory);
    for (int n = 0; n < 20000; ++n) {
      writer.WriteLine(screen_patterns::LineText(n), screen_patterns::LineAttribute(n));
      if (n % 100 == 0) std::this_thread::sleep_for(100us);  // let frames go out between
    }
  });
  ASSERT_EQ(program.wait_for(30s), std::future_status::ready) << "writing into video memory waited";

  // The terminal really is full: the pty holds what nobody read.
  int unread = 0;
  ASSERT_EQ(ioctl(pty.master(), FIONREAD, &unread), 0);
  EXPECT_GT(unread, 1000);

  auto stopped = std::async(std::launch::async, [&] {
    renderer.Stop();
    terminal.Close();
  });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waited for the terminal";
}

TEST(RendererPtyTest, NeverEntersTheAlternateScreen) {
  PtyPair pty;
  Drain drain(pty);
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  {
    host::Renderer renderer(memory, terminal);
    screen_patterns::PaintCells(memory);
    screen_patterns::LineWriter writer(memory);
    for (int n = 0; n < 200; ++n) writer.WriteLine(screen_patterns::LineText(n), 0x07);
    renderer.Stop();
  }
  terminal.Close();
  const std::string written = drain.Finish();
  ASSERT_FALSE(written.empty());
  for (const char* alternate : {"\x1b[?1049", "\x1b[?1047", "\x1b[?47h", "\x1b[?47l"}) {
    EXPECT_EQ(written.find(alternate), std::string::npos) << alternate + 1;
  }
}

TEST(RendererPtyTest, DrawsNothingWhileNothingChanges) {
  PtyPair pty;
  Drain drain(pty);
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  host::Renderer renderer(memory, terminal);
  screen_patterns::PaintCells(memory);
  // Once the screen is out, an idle screen costs no frames.
  testsupport::WaitUntil([&] { return renderer.statistics().frames > 0; });
  std::this_thread::sleep_for(50ms);
  const host::Renderer::Statistics settled = renderer.statistics();
  ASSERT_GT(settled.frames, 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(renderer.statistics().frames, settled.frames);
  EXPECT_EQ(renderer.statistics().bytes, settled.bytes);
  // A change is still drawn.
  memory.Write(0, 0, {'#', 0x07});
  testsupport::WaitUntil([&] { return renderer.statistics().frames > settled.frames; });
  EXPECT_EQ(renderer.statistics().frames, settled.frames + 1);
  renderer.Stop();
}

}  // namespace
