#pragma once
// A command in a real terminal emulator (xterm, urxvt) on an X server of its
// own (Xvfb on a display it picks itself, so tests beside each other never
// meet), typed into with real X key events: xdotool sends them through the
// XTEST extension to the focused window, as a keyboard would (xterm ignores
// events sent to a window directly). The command's exit status is kept in a
// file; the terminal and the server end with the object.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

struct XTerminalOptions {
  std::string emulator = "xterm";  // "xterm" or "urxvt"
  int columns = 80;
  int rows = 25;
  // "NAME=value" for the command, e.g. "LC_ALL=C.UTF-8" (the emulator gets
  // them too, so a locale is the terminal's and the program's). Where they
  // name LC_ALL, LC_CTYPE or LANG, the tests' own values of those three are
  // left out, so the locale is exactly the one given.
  std::vector<std::string> environment;
  // X resources for the emulator, e.g. "XTerm*metaSendsEscape: true".
  std::vector<std::string> resources;
};

class XTerminal {
 public:
  // Runs `command` (a /bin/sh command line) in directory(). Throws
  // std::runtime_error when the server or the terminal cannot start.
  XTerminal(const std::string& command, XTerminalOptions options = {});
  ~XTerminal();
  XTerminal(const XTerminal&) = delete;
  XTerminal& operator=(const XTerminal&) = delete;

  const std::string& directory() const { return directory_; }

  // Presses keys by their X names through xdotool, e.g. "alt+x", "a", "ctrl+c".
  void PressKeys(const std::vector<std::string>& keys) const;
  // Resizes the window to a number of character cells.
  void ResizeCells(int columns, int rows) const;
  // What the terminal shows, one string per row, trailing blanks removed
  // (xterm only: its print action, bound to F12, hands the screen's text
  // to a command that keeps it).
  std::vector<std::string> Screen() const;

  std::optional<int> ExitStatus() const;
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) const;

 private:
  // Starts the server and the terminal and focuses its window; what went
  // wrong, empty when all did.
  std::string Start(const std::string& command, const XTerminalOptions& options);
  // Runs xdotool on this display; its output, or nullopt when it failed.
  std::optional<std::string> Xdotool(const std::vector<std::string>& arguments) const;

  TempDir temp_;
  std::string directory_;
  std::string display_;
  int server_pid_ = 0;
  int terminal_pid_ = 0;
  std::string window_;
};

}  // namespace testsupport
