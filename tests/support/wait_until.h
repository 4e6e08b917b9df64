#pragma once
// Waiting in a test for what another thread or process brings about. The
// condition is asked again and again: soon at first, for conditions that
// hold within microseconds, then at most every 20 ms, since asking may start
// a tmux client or read a file.

#include <chrono>
#include <functional>

namespace testsupport {

using namespace std::chrono_literals;

// Generous: a sanitizer build, or a pane starting on a loaded two-core
// machine, still makes it easily.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// Whether condition held before timeout passed; asked once more at the end.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience);

}  // namespace testsupport
