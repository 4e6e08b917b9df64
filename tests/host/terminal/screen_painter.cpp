// A test program for the renderer tests: it opens its controlling terminal
// (a tmux pane), paints a known screen through the renderer, run by a loop
// of its own as the program's is, and ends the way the program does:
// renderer stopped, terminal closed.
//
//   screen_painter cells  DIR [COLUMNSxROWS]        the screen of PaintCells
//   screen_painter scroll DIR COLUMNSxROWS LINES    lines through the scroll path
//   screen_painter keys   DIR                       shows each key until Alt-X
//
// The video memory has the given size, else the terminal's. DIR receives
// "stats": the renderer's frames, bytes and terminal scrolls.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "host/loop/event_loop.h"
#include "host/terminal/key_input.h"
#include "host/terminal/renderer.h"
#include "host/terminal/terminal.h"
#include "machine/machine.h"
#include "tests/host/terminal/screen_patterns.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> ctrl_breaks{0};
void CountCtrlBreak() { ++ctrl_breaks; }

host::TerminalSize ParseSize(const char* text, host::TerminalSize otherwise) {
  int columns = 0;
  int rows = 0;
  if (text != nullptr && std::sscanf(text, "%dx%d", &columns, &rows) == 2) return {columns, rows};
  return otherwise;
}

void WriteStats(const std::string& directory, const host::Renderer::Statistics& stats) {
  std::ofstream(directory + "/stats") << stats.frames << ' ' << stats.bytes << ' ' << stats.terminal_scrolls
                                      << '\n';
}

// Runs the loop until the renderer has written a frame after `frames`.
void AwaitFrame(host::EventLoop& loop, const host::Renderer& renderer, std::uint64_t frames) {
  const auto limit = std::chrono::steady_clock::now() + 2s;
  while (renderer.statistics().frames <= frames && std::chrono::steady_clock::now() < limit) {
    loop.RunOnce(std::chrono::steady_clock::now() + 10ms);
  }
}

void PaintScroll(machine::VideoMemory& memory, host::EventLoop& loop, const host::Renderer& renderer, int lines) {
  screen_patterns::LineWriter writer(memory);
  int n = 0;
  for (std::size_t burst = 0; n < lines; ++burst) {
    const std::uint64_t frames = renderer.statistics().frames;
    const int size = screen_patterns::kBursts[burst % std::size(screen_patterns::kBursts)];
    for (int i = 0; i < size && n < lines; ++i, ++n) {
      writer.WriteLine(screen_patterns::LineText(n), screen_patterns::LineAttribute(n));
    }
    AwaitFrame(loop, renderer, frames);
  }
}

void ShowKeys(machine::Machine& machine, host::EventLoop& loop) {
  screen_patterns::WriteText(machine.video, 0, 0, "READY", 0x07);
  machine.video.SetCursor({0, 1});
  int row = 1;
  for (;;) {
    const auto key = machine.keyboard.Take();
    if (!key) {
      loop.RunOnce(std::chrono::steady_clock::now() + 10ms);
      continue;
    }
    char line[32];
    std::snprintf(line, sizeof line, "%02X %02X%s", key->character, key->scan,
                  key->character == 0 && key->scan == 0 && ctrl_breaks.load() > 0 ? " BREAK" : "");
    screen_patterns::WriteText(machine.video, 0, row, line, 0x07);
    machine.video.SetCursor({0, ++row});
    if (key->character == 0 && key->scan == 0x2D) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: screen_painter cells|scroll|keys DIR [COLUMNSxROWS] [LINES]\n", stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::string directory = argv[2];
  auto opened = host::Terminal::Open();
  if (!opened) {
    std::fprintf(stderr, "screen_painter: %s\n", opened.error().message.c_str());
    return 3;
  }
  host::Terminal& terminal = opened.value();
  const host::TerminalSize size = ParseSize(argc > 3 ? argv[3] : nullptr, terminal.size());

  machine::Machine machine(size.columns, size.rows);
  machine.cpu.SetVector(machine::kCtrlBreakVector, &CountCtrlBreak);
  host::EventLoop loop;
  host::Renderer renderer(machine.video, terminal);
  host::KeyInput input(terminal, machine);
  loop.Add(input);
  loop.Add(renderer);
  if (mode == "cells") {
    screen_patterns::PaintCells(machine.video);
    AwaitFrame(loop, renderer, 0);
  } else if (mode == "scroll") {
    PaintScroll(machine.video, loop, renderer, argc > 4 ? std::atoi(argv[4]) : 1000);
  } else if (mode == "keys") {
    ShowKeys(machine, loop);
  } else {
    std::fprintf(stderr, "screen_painter: unknown mode %s\n", argv[1]);
    return 2;
  }
  renderer.Stop();
  WriteStats(directory, renderer.statistics());
  terminal.Close();
  return 0;
}
