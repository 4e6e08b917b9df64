#pragma once
// Reports that repeat, collapsed: a device server that accepts and hangs
// up every few hundred milliseconds, a broker that keeps refusing, a disk
// that keeps failing would otherwise say the same line again and again,
// day and night. A report is said the first time; the same report again
// within kHold of that is only counted, and once kHold has passed the last
// of them is said with how many there were:
//
//   teplota: 2027-01-03 22:20:04 serial port 1: ... closed the connection (... 40 more times since 22:10)
//
// after which the count starts again. So each report says at most one line
// every kHold, however often it comes. Not thread-safe: the diagnostics'
// log holds its lock around it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace host {

class RepeatFilter {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::minutes kHold{10};
  // The reports remembered at once; the one said longest ago makes room.
  static constexpr std::size_t kRemembered = 32;

  // A report: `key` is what makes it the same report as another (its text
  // without the time), `line` what is said. Gives the lines to say now, in
  // order: the line itself, or nothing when it is a repeat, or the summary
  // of a forgotten report's repeats before it.
  std::vector<std::string> Offer(const std::string& key, std::string line, Clock::time_point when);
  // The summaries whose time has come by `now`.
  std::vector<std::string> Due(Clock::time_point now);
  // When the next summary comes, if one waits.
  std::optional<Clock::time_point> NextDue() const;
  // Every summary still waiting, now: at the end of the run.
  std::vector<std::string> Flush();

 private:
  struct Report {
    std::string key;
    Clock::time_point said_at;   // the report, or its last summary, was said then
    std::string last_line;       // the last repeat not said
    std::size_t repeats = 0;     // not said since said_at
  };
  static std::string Summary(const Report& report);

  std::vector<Report> reports_;
};

}  // namespace host
