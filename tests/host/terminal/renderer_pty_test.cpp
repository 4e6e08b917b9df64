// The renderer against a pty: what it writes, and that a terminal which
// stops reading holds up nobody but the renderer.

#include "host/terminal/renderer.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "host/terminal/cp437.h"
#include "machine/video_memory.h"
#include "tests/host/terminal/screen_patterns.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PtyPair;

host::Terminal OpenTerminal(const PtyPair& pty, std::string_view type = "xterm-256color") {
  auto opened = host::Terminal::Open(pty.slave_path(), type);
  if (!opened) throw std::runtime_error(opened.error().message);
  return std::move(opened).value();
}

// Reads the master side on a thread of its own until stopped.
class Drain {
 public:
  explicit Drain(const PtyPair& pty) : pty_(pty), thread_([this] {
      while (!done_.load()) {
        const std::string part = pty_.ReadUntilQuiet(5ms);
        std::lock_guard lock(mutex_);
        text_ += part;
      }
    }) {}
  ~Drain() { Finish(); }
  // What arrived, with what was still on its way when the thread ended.
  std::string Finish() {
    done_.store(true);
    if (thread_.joinable()) {
      thread_.join();
      text_ += pty_.ReadUntilQuiet(20ms);
    }
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  const PtyPair& pty_;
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
  // The screen written before the renderer starts, so that its first look
  // draws it all.
  screen_patterns::PaintCells(memory);
  host::Renderer renderer(memory, terminal);
  // Once the screen is out, the renderer sleeps until a change.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return renderer.statistics().idle_waits > 0; }));
  const host::Renderer::Statistics settled = renderer.statistics();
  ASSERT_GT(settled.frames, 0u);
  // A change wakes it for one frame, and it sleeps again: nothing else was
  // drawn while nothing changed.
  memory.Write(0, 0, {'#', 0x07});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return renderer.statistics().idle_waits > settled.idle_waits; }));
  EXPECT_EQ(renderer.statistics().frames, settled.frames + 1);
  EXPECT_GT(renderer.statistics().bytes, settled.bytes);
  renderer.Stop();
}

// What the renderer wrote to a terminal of the given type while `paint`
// wrote the screen, up to its Stop.
std::string RenderedOn(std::string_view type,
                       const std::function<void(machine::VideoMemory&, const host::Renderer&)>& paint,
                       const std::function<void(host::Renderer&)>& also = {}) {
  PtyPair pty;
  Drain drain(pty);
  host::Terminal terminal = OpenTerminal(pty, type);
  machine::VideoMemory memory(80, 25);
  {
    host::Renderer renderer(memory, terminal);
    if (also) also(renderer);
    paint(memory, renderer);
    renderer.Stop();
  }
  terminal.Close();
  return drain.Finish();
}

// 40 lines, scrolling a 25-row screen: 20 at a time, each batch drawn
// before the next, as lines come one reading at a time.
void WriteLines(machine::VideoMemory& memory, const host::Renderer& renderer) {
  screen_patterns::LineWriter writer(memory);
  for (int batch = 0; batch < 2; ++batch) {
    const std::uint64_t frames = renderer.statistics().frames;
    for (int n = batch * 20; n < batch * 20 + 20; ++n) writer.WriteLine(screen_patterns::LineText(n), 0x07);
    testsupport::WaitUntil([&] { return renderer.statistics().frames > frames; });
  }
}

TEST(RendererPtyTest, TerminalThatCannotPlaceTheCursorGetsPlainLines) {
  const std::string written = RenderedOn("dumb", WriteLines);
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << "a control sequence on a dumb terminal";
  // Every line, whole, in order, though 40 lines scrolled a 25-row screen.
  std::size_t at = 0;
  for (int n = 0; n < 40; ++n) {
    std::string line;
    for (const char c : screen_patterns::LineText(n)) line += host::Cp437ToUtf8(static_cast<std::uint8_t>(c));
    line += "\r\n";  // the pty's output processing adds the carriage return
    const std::size_t found = written.find(line, at);
    ASSERT_NE(found, std::string::npos) << "line " << n << " missing from:\n" << written;
    at = found + line.size();
  }
}

TEST(RendererPtyTest, TerminfoPaddingIsNeverPrinted) {
  for (const char* type : {"vt100", "vt102", "xterm-256color", "linux"}) {
    SCOPED_TRACE(type);
    const std::string written = RenderedOn(type, WriteLines);
    EXPECT_NE(written.find(screen_patterns::LineText(39)), std::string::npos);
    EXPECT_EQ(written.find("$<"), std::string::npos);
  }
}

TEST(RendererPtyTest, NothingIsDrawnBeforeTheProgramWritesTheScreen) {
  PtyPair pty;
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  host::Renderer renderer(memory, terminal);
  renderer.Resize({60, 20});  // a resize alone does not draw either
  renderer.Stop();
  EXPECT_EQ(renderer.statistics().frames, 0u);
  EXPECT_EQ(renderer.statistics().bytes, 0u);
}

TEST(RendererPtyTest, TitleShowsALineWithoutTouchingTheScreenAndIsPutBack) {
  const std::string written = RenderedOn(
      "xterm-256color", [](machine::VideoMemory&, const host::Renderer&) {},
      [](host::Renderer& renderer) { renderer.ShowTitle("teplota: serial port 1: /dev/ttyUSB0 vanished\a"); });
  const std::size_t saved = written.find("\x1b[22;2t");
  const std::size_t title = written.find("\x1b]2;teplota: serial port 1: /dev/ttyUSB0 vanished \x07");
  const std::size_t restored = written.find("\x1b[23;2t");
  ASSERT_NE(title, std::string::npos) << testing::PrintToString(written);
  ASSERT_NE(saved, std::string::npos);
  ASSERT_NE(restored, std::string::npos);
  EXPECT_LT(saved, title);
  EXPECT_LT(title, restored);
  EXPECT_EQ(written.find("\x1b[H"), std::string::npos) << "the screen was drawn";
}

}  // namespace
