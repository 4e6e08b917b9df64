#pragma once
// A command running in a real terminal: a detached tmux session on a server
// of its own (its own socket), so tests need no terminal of their own and
// never touch the user's tmux. Keys go in with SendKeys, the screen comes
// out with CapturePane, and the command's exit status is kept after it ends
// while the pane stays as the command left it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TmuxSession {
 public:
  // Runs `command` (a /bin/sh command line, in a subshell so that even exit
  // or exec keeps its status) in directory(), in a pane of columns x rows,
  // with `environment` ("NAME=value") added to the pane's environment. The
  // pane's locale is C.UTF-8 unless `environment` names LC_ALL, LC_CTYPE or
  // LANG; then it is exactly what those name. Throws std::runtime_error when tmux cannot start the session.
  TmuxSession(std::string command, int columns = 80, int rows = 25,
              std::vector<std::string> environment = {});
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // A fresh directory for the test's files; removed with the session.
  const std::string& directory() const { return directory_; }

  // Types text literally.
  void SendKeys(std::string_view text) const;
  // Pastes text into the pane as a terminal pastes (tmux's paste-buffer):
  // the whole of it in one write to the pane's terminal, bytes as they are.
  void Paste(std::string_view text) const;
  // Presses keys by tmux's names: "Enter", "Escape", "C-c", "M-x", "F1", "Up".
  void SendKeyNames(const std::vector<std::string>& names) const;

  // The visible screen, one line per row, trailing blanks removed; with
  // attributes, as escape sequences (see pane_cells.h to read them).
  std::string CapturePane(bool with_attributes = false) const;
  // Polls the screen until it holds text; false after timeout.
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout) const;

  // The command's exit status once it has ended (128 + n after signal n).
  std::optional<int> ExitStatus() const;
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) const;

  // Resizes the window, as a user drags a terminal's corner: the command
  // gets SIGWINCH.
  void Resize(int columns, int rows) const;

  // A tmux format of the pane, e.g. "#{cursor_x},#{cursor_y}", "#{cursor_flag}".
  std::string Display(std::string_view format) const;

  // Ends the server and with it the pane's processes; also done on destruction.
  void Kill();

 private:
  // Runs tmux on this session's socket; its standard output, or nullopt
  // when tmux failed.
  std::optional<std::string> Tmux(const std::vector<std::string>& arguments) const;

  std::string socket_;
  int server_pid_ = 0;
  std::string socket_path_;
  std::string directory_;
  bool running_ = false;
};

}  // namespace testsupport
