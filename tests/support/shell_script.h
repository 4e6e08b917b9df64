#pragma once
// Shell text for the terminals the tests run commands in (tmux, xterm).

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/wait_until.h"

namespace testsupport {

// `text` as one /bin/sh word.
inline std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `command` in a subshell, so that even an exit or exec in it leaves
// its status, which goes to status_path through a rename (never seen half
// written); then the shell idles, so the terminal keeps the last screen.
inline std::string KeepingStatus(const std::string& command, const std::string& status_path) {
  return "(\n" + command + "\n)\necho $? > " + ShellQuote(status_path + ".new") + " && mv " +
         ShellQuote(status_path + ".new") + " " + ShellQuote(status_path) + "\nexec sleep 2147483647\n";
}

// The status KeepingStatus left at status_path, once the command has ended.
inline std::optional<int> KeptStatus(const std::string& status_path) {
  std::ifstream file(status_path);
  int status = 0;
  if (file >> status) return status;
  return std::nullopt;
}

inline std::optional<int> WaitForKeptStatus(const std::string& status_path, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  WaitUntil([&] { return (status = KeptStatus(status_path)).has_value(); }, timeout);
  return status;
}

}  // namespace testsupport
