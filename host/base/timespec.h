#pragma once
// A duration as the system's timed calls take it; a negative one is zero.

#include <time.h>

#include <algorithm>
#include <chrono>

namespace host {

inline timespec ToTimespec(std::chrono::nanoseconds duration) {
  const auto ns = std::max(duration, std::chrono::nanoseconds::zero()).count();
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace host
