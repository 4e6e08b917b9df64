// The renderer against a pty, run by a loop on the test's thread as the
// program's loop runs it: what it writes, when, and that a terminal which
// stops reading holds up nobody.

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
#include <vector>

#include "host/terminal/cp437.h"
#include "machine/video_memory.h"
#include "tests/host/terminal/screen_patterns.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_terminal.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PtyPair;

host::Terminal OpenTerminal(const PtyPair& pty, std::string_view type = "xterm-256color") {
  return testsupport::OpenTestTerminal(pty, type);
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

// Runs rounds of a loop that holds only the renderer.
void RunRounds(host::EventLoop& loop, int rounds, std::chrono::milliseconds each = 1ms) {
  for (int i = 0; i < rounds; ++i) loop.RunOnce(host::LoopClock::now() + each);
}

TEST(RendererPtyTest, StalledTerminalBlocksNeitherTheProgramNorStop) {
  PtyPair pty;  // nobody reads its master side
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  host::Renderer renderer(memory, terminal);
  host::EventLoop loop;
  loop.Add(renderer);

  // The program's side: many screens' worth of lines, as it writes them,
  // with the loop's rounds between, as the program idles between readings.
  // Each round returns: a frame the terminal cannot take waits.
  auto program = std::async(std::launch::async, [&] {
    screen_patterns::LineWriter writer(memory);
    for (int n = 0; n < 5000; ++n) {
      writer.WriteLine(screen_patterns::LineText(n), screen_patterns::LineAttribute(n));
      if (n % 25 == 0) RunRounds(loop, 1, 10ms);
    }
  });
  ASSERT_EQ(program.wait_for(30s), std::future_status::ready) << "the loop waited for the terminal";
  EXPECT_GT(renderer.statistics().stalls, 0u);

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

// A frame the terminal could not take goes on once it reads again, whole,
// and the screen it ends on is the last one written.
TEST(RendererPtyTest, AFrameTheTerminalCouldNotTakeGoesOnWhenItReads) {
  PtyPair pty;
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  host::Renderer renderer(memory, terminal);
  host::EventLoop loop;
  loop.Add(renderer);
  screen_patterns::LineWriter writer(memory);
  for (int n = 0; n < 3000; ++n) {
    writer.WriteLine(screen_patterns::LineText(n), 0x07);
    if (n % 25 == 0) RunRounds(loop, 1, 10ms);
  }
  ASSERT_GT(renderer.statistics().stalls, 0u) << "the pty took everything: no stall to test";
  // Now someone reads: rounds that wait for the terminal to take more.
  Drain drain(pty);
  writer.WriteLine("the last line", 0x07);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    RunRounds(loop, 1, 10ms);
    return !memory.changed() && renderer.Prepare(host::LoopClock::now()).fd < 0;
  }));
  renderer.Stop();
  terminal.Close();
  const std::string written = drain.Finish();
  EXPECT_NE(written.find("the last line"), std::string::npos);
}

TEST(RendererPtyTest, NeverEntersTheAlternateScreen) {
  PtyPair pty;
  Drain drain(pty);
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  {
    host::Renderer renderer(memory, terminal);
    host::EventLoop loop;
    loop.Add(renderer);
    screen_patterns::PaintCells(memory);
    RunRounds(loop, 1);
    screen_patterns::LineWriter writer(memory);
    for (int n = 0; n < 200; ++n) {
      writer.WriteLine(screen_patterns::LineText(n), 0x07);
      RunRounds(loop, 1, 0ms);
    }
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
  host::EventLoop loop;
  loop.Add(renderer);
  screen_patterns::PaintCells(memory);
  RunRounds(loop, 1);
  const host::Renderer::Statistics settled = renderer.statistics();
  ASSERT_EQ(settled.frames, 1u);
  // Nothing changed: the renderer asks the loop for nothing, not even a
  // time, so an idle program is not woken for it.
  const host::LoopInterest idle = renderer.Prepare(host::LoopClock::now());
  EXPECT_LT(idle.fd, 0);
  EXPECT_FALSE(idle.deadline.has_value());
  RunRounds(loop, 5, 10ms);
  EXPECT_EQ(renderer.statistics().frames, settled.frames);
  EXPECT_EQ(renderer.statistics().bytes, settled.bytes);
  renderer.Stop();
}

// After a quiet spell a change is drawn in the very next round, without a
// wait; a change right after a frame waits for the frame interval.
TEST(RendererPtyTest, AChangeAfterAQuietSpellIsDrawnAtOnceAndAStreamOnceAnInterval) {
  PtyPair pty;
  Drain drain(pty);
  host::Terminal terminal = OpenTerminal(pty);
  machine::VideoMemory memory(80, 25);
  host::Renderer renderer(memory, terminal);
  host::EventLoop loop;
  loop.Add(renderer);

  memory.Write(0, 0, {'1', 0x07});
  const host::LoopClock::time_point before = host::LoopClock::now();
  const host::LoopInterest quiet = renderer.Prepare(before);
  ASSERT_TRUE(quiet.deadline.has_value());
  EXPECT_LE(*quiet.deadline, before) << "a lone change waited";
  loop.RunOnce(std::nullopt);  // returns only because the frame was due at once
  EXPECT_EQ(renderer.statistics().frames, 1u);

  // The first frame went out between `before` and now. The interest is
  // asked for as of `before`, so the time this thread may wait for a
  // processor after the frame does not count.
  const host::LoopClock::time_point after_first = host::LoopClock::now();
  memory.Write(1, 0, {'2', 0x07});
  const host::LoopInterest streaming = renderer.Prepare(before);
  ASSERT_TRUE(streaming.deadline.has_value());
  EXPECT_GE(*streaming.deadline, before + host::Renderer::kFrameInterval) << "a change right after a frame did not wait";
  EXPECT_LE(*streaming.deadline, after_first + host::Renderer::kFrameInterval);
  loop.RunOnce(std::nullopt);
  EXPECT_EQ(renderer.statistics().frames, 2u);
  EXPECT_GE(host::LoopClock::now(), *streaming.deadline) << "the second frame went out before it was due";
  renderer.Stop();
}

// What the renderer wrote to a terminal of the given type while `paint`
// wrote the screen, up to its Stop.
std::string RenderedOn(std::string_view type,
                       const std::function<void(machine::VideoMemory&, host::EventLoop&, const host::Renderer&)>& paint,
                       const std::function<void(host::Renderer&)>& also = {}) {
  PtyPair pty;
  Drain drain(pty);
  host::Terminal terminal = OpenTerminal(pty, type);
  machine::VideoMemory memory(80, 25);
  {
    host::Renderer renderer(memory, terminal);
    host::EventLoop loop;
    loop.Add(renderer);
    if (also) also(renderer);
    paint(memory, loop, renderer);
    renderer.Stop();
  }
  terminal.Close();
  return drain.Finish();
}

// 40 lines, scrolling a 25-row screen: 20 at a time, each batch drawn
// before the next, as lines come one reading at a time.
void WriteLines(machine::VideoMemory& memory, host::EventLoop& loop, const host::Renderer& renderer) {
  screen_patterns::LineWriter writer(memory);
  for (int batch = 0; batch < 2; ++batch) {
    const std::uint64_t frames = renderer.statistics().frames;
    for (int n = batch * 20; n < batch * 20 + 20; ++n) writer.WriteLine(screen_patterns::LineText(n), 0x07);
    while (renderer.statistics().frames == frames) RunRounds(loop, 1, 10ms);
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
      "xterm-256color", [](machine::VideoMemory&, host::EventLoop&, const host::Renderer&) {},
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

// Draws one line and runs the loop until its frame went out.
void OneLine(machine::VideoMemory& memory, host::EventLoop& loop, const host::Renderer& renderer) {
  screen_patterns::LineWriter writer(memory);
  writer.WriteLine(screen_patterns::LineText(0), 0x07);
  while (renderer.statistics().frames == 0) RunRounds(loop, 1, 10ms);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

const std::string kBaseTitle = "\x1b]2;teplota - /dev/ttyUSB0 - Alt-X ends it\x07";

TEST(RendererPtyTest, BaseTitleComesWithTheScreensFirstFrameAndIsPutBackAtTheEnd) {
  const std::string written = RenderedOn("xterm-256color", OneLine, [](host::Renderer& renderer) {
    renderer.SetBaseTitle("teplota - /dev/ttyUSB0 - Alt-X ends it");
  });
  const std::size_t saved = written.find("\x1b[22;2t");
  const std::size_t title = written.find(kBaseTitle);
  const std::size_t line = written.find(screen_patterns::LineText(0).substr(0, 10));
  const std::size_t restored = written.find("\x1b[23;2t");
  ASSERT_NE(title, std::string::npos) << testing::PrintToString(written);
  ASSERT_NE(line, std::string::npos);
  EXPECT_LT(saved, title);
  EXPECT_LT(title, line);
  EXPECT_LT(line, restored);
  EXPECT_NE(restored, std::string::npos);
  EXPECT_EQ(Count(written, "\x1b]2;"), 1u) << testing::PrintToString(written);
}

// A diagnostic takes the base title's place for a while, then the base
// title is back; a later diagnostic does the same.
TEST(RendererPtyTest, ALineShownGivesWayToTheBaseTitleAfterItsTime) {
  const std::string line_title = "\x1b]2;teplota: serial port 1: /dev/ttyUSB0 vanished\x07";
  host::Renderer* drawing = nullptr;
  const std::string written = RenderedOn("xterm-256color", [&](machine::VideoMemory& memory, host::EventLoop& loop,
                                                               const host::Renderer& renderer) {
    OneLine(memory, loop, renderer);
    for (int shown = 0; shown < 2; ++shown) {
      const std::uint64_t frames = renderer.statistics().frames;
      drawing->ShowTitle("teplota: serial port 1: /dev/ttyUSB0 vanished");
      // The line's frame, then the base title's frame after the line's time.
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        RunRounds(loop, 1, 20ms);
        return renderer.statistics().frames >= frames + 2;
      }));
    }
  }, [&](host::Renderer& renderer) {
    renderer.SetBaseTitle("teplota - /dev/ttyUSB0 - Alt-X ends it", 50ms);
    drawing = &renderer;
  });
  std::vector<std::string> titles;
  for (std::size_t at = written.find("\x1b]2;"); at != std::string::npos; at = written.find("\x1b]2;", at + 1)) {
    titles.push_back(written.substr(at, written.find('\x07', at) + 1 - at));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{kBaseTitle, line_title, kBaseTitle, line_title, kBaseTitle}));
}

TEST(RendererPtyTest, TerminalWithoutATitleGetsNone) {
  const std::string written = RenderedOn("vt100", OneLine, [](host::Renderer& renderer) {
    renderer.SetBaseTitle("teplota - /dev/ttyUSB0 - Alt-X ends it");
    renderer.ShowTitle("teplota: serial port 1: /dev/ttyUSB0 vanished");
  });
  EXPECT_NE(written.find(screen_patterns::LineText(0).substr(0, 10)), std::string::npos);
  EXPECT_EQ(written.find("teplota"), std::string::npos) << testing::PrintToString(written);
  EXPECT_EQ(written.find("\x1b]"), std::string::npos);
}

}  // namespace
