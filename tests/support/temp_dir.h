#pragma once
// A fresh folder of a test's own under the temporary directory, removed
// with everything in it when the object goes.

#include <filesystem>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Named "<prefix>-XXXXXX"; throws std::runtime_error when none can be made.
  explicit TempDir(std::string_view prefix = "teplota-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
