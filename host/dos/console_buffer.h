#pragma once
// The program's console output, held until the process ends, so that text
// for standard output never lands in the middle of the screen the renderer
// draws on the terminal.

#include <chrono>
#include <cstdint>
#include <string>

namespace host {

class ConsoleBuffer {
 public:
  void Put(std::uint8_t character) { held_.push_back(static_cast<char>(character)); }
  bool empty() const { return held_.empty(); }
  // Writes everything held to fd, as far as fd takes it by the deadline:
  // a reader that stopped reading (a full pipe) never holds the end of
  // the process for longer. Gives whether all of it went.
  bool WriteTo(int fd, std::chrono::steady_clock::time_point deadline) const;

 private:
  std::string held_;
};

}  // namespace host
