#pragma once
// teplota-plot run in a folder of the test's own: the logs written there,
// the arguments given, the exit code and both streams kept.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/stream_contents.h"
#include "tests/support/temp_dir.h"
#include "tools/plot/chart.h"
#include "tools/plot/plot_app.h"

namespace plottest {

inline std::string ReadingLine(const std::string& text) { return "Namerena teplota je :" + text + " st.Celsia\r\n"; }
inline std::string AverageLine(const std::string& text) {
  return "Prumerna teplota po 5 merenich je:" + text + " st.Celsia\r\n";
}

// After the last test, cairo's and fontconfig's process-wide caches go, so
// that the leak checker of a sanitizer build sees only the program's own.
class ReleaseDrawingCachesAtTheEnd final : public testing::Environment {
 public:
  void TearDown() override { plot::ReleaseDrawingCaches(); }
};
inline testing::Environment* const kReleaseDrawingCaches =
    testing::AddGlobalTestEnvironment(new ReleaseDrawingCachesAtTheEnd);

struct PlotResult {
  int exit_code;
  std::string out;
  std::string err;
};

class PlotFolder {
 public:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  // Arguments as given; "{}" in one stands for the folder.
  PlotResult Run(std::vector<std::string> args) const {
    for (std::string& arg : args) {
      if (const auto at = arg.find("{}"); at != std::string::npos) arg.replace(at, 2, dir_.path().string());
    }
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int code = plot::RunPlot(args, out, err);
    PlotResult result{code, testsupport::StreamContents(out), testsupport::StreamContents(err)};
    std::fclose(out);
    std::fclose(err);
    return result;
  }

 private:
  testsupport::TempDir dir_{"teplota-plot-test"};
};

}  // namespace plottest
