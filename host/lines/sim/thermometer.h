#pragma once
// The simulated thermometer's readings, shared by the "sim" line and the
// thermosim tool: a temperature in tenths of a degree that wanders slowly
// around where it started, with a little noise, reproducible from a seed.
// A reading goes on the line as four characters: "0235" for 23.5, "-123"
// for -12.3.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace host {

inline constexpr int kLowestTenths = -999;   // -99.9
inline constexpr int kHighestTenths = 9999;  // 999.9

class Thermometer {
 public:
  // The drift stays within this many tenths of the start; the noise adds
  // at most kNoiseTenths either way.
  static constexpr int kDriftLimitTenths = 50;
  static constexpr int kNoiseTenths = 2;

  explicit Thermometer(std::uint64_t seed, int start_tenths = 215);

  // The next reading, in tenths.
  int Next();

 private:
  std::uint64_t NextRandom();
  int RandomBetween(int low, int high);

  std::uint64_t state_;
  int start_;
  int drift_ = 0;
};

// The four characters of a reading, clamped to -99.9..999.9.
std::array<char, 4> FormatReading(int tenths);

// "23.5", "-12.3", "7" as tenths; nullopt for anything else or a value
// outside -99.9..999.9.
std::optional<int> ParseTenths(std::string_view text);

}  // namespace host
