#pragma once
// A pseudo-terminal pair for tests: the master side plays the user's
// terminal (what the program writes can be read there, and bytes written
// there arrive as typed keys), the slave side is the terminal device the
// program opens by its path.

#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {

class PtyPair {
 public:
  // A pair whose terminal reports the given size (0 x 0: no size known).
  // Throws std::runtime_error with the reason when no pty can be had.
  explicit PtyPair(int columns = 80, int rows = 25);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_path() const { return slave_path_; }

  // Closes this object's descriptor of the slave side (others may stay open).
  void CloseSlave();
  // Hangs the terminal up: the slave side then reads end of file or EIO.
  void CloseMaster();

  // Bytes typed on the terminal: written to the master side.
  void Type(std::string_view bytes) const;
  // What arrived on the master side until nothing more came for `quiet`.
  std::string ReadUntilQuiet(std::chrono::milliseconds quiet) const;
  // What arrived until `text` is among it, or `timeout` passed.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

}  // namespace testsupport
