/*
 * Collapses repeated reports, keyed by text, into one line and a later summary. Offer says a new
 * key at once and counts its repeats during the hold; the count comes out through Offer, Due or
 * Flush, whichever is first. They all work on reports_, where repeats above zero means a summary
 * is owed.
 */
#include "host/loop/repeat_filter.h"

#include <algorithm>
#include <ctime>

namespace host {

// With last_line "x", three repeats and said_at 22:10 local time, this gives "x (... 3 more times
// since 22:10)".
std::string RepeatFilter::Summary(const Report& report) {
  const std::time_t seconds = Clock::to_time_t(report.said_at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char since[8];
  const std::size_t length = std::strftime(since, sizeof since, "%H:%M", &local);
  const std::string times = report.repeats == 1 ? " more time" : " more times";
  return report.last_line + " (... " + std::to_string(report.repeats) + times + " since " +
         std::string(since, length) + ")";
}

std::vector<std::string> RepeatFilter::Offer(const std::string& key, std::string line, Clock::time_point when) {
  std::vector<std::string> say;
  const auto found = std::find_if(reports_.begin(), reports_.end(), [&](const Report& r) { return r.key == key; });
  if (found != reports_.end()) {
    // The hold runs from said_at, which repeats don't move, so a steady stream cannot put its
    // summary off for ever.
    if (when - found->said_at < kHold) {
      found->last_line = std::move(line);
      ++found->repeats;
      return say;
    }
    // Its hold is over: what waited goes first, then this one afresh.
    if (found->repeats > 0) say.push_back(Summary(*found));
    found->said_at = when;
    found->repeats = 0;
    found->last_line.clear();
    say.push_back(std::move(line));
    return say;
  }
  if (reports_.size() >= kRemembered) {
    const auto oldest = std::min_element(reports_.begin(), reports_.end(),
                                         [](const Report& a, const Report& b) { return a.said_at < b.said_at; });
    // A count still owed would be lost with the entry, so it is said first.
    if (oldest->repeats > 0) say.push_back(Summary(*oldest));
    reports_.erase(oldest);
  }
  reports_.push_back({key, when, {}, 0});
  say.push_back(std::move(line));
  return say;
}

std::vector<std::string> RepeatFilter::Due(Clock::time_point now) {
  std::vector<std::string> say;
  for (Report& report : reports_) {
    if (report.repeats > 0 && now - report.said_at >= kHold) {
      say.push_back(Summary(report));
      // The summary opens a new hold: a repeat right after it is counted, not said.
      report.said_at = now;
      report.repeats = 0;
      report.last_line.clear();
    }
  }
  return say;
}

std::optional<RepeatFilter::Clock::time_point> RepeatFilter::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const Report& report : reports_) {
    // Entries without repeats owe nothing and set no time.
    if (report.repeats > 0 && (!next || report.said_at + kHold < *next)) next = report.said_at + kHold;
  }
  return next;
}

std::vector<std::string> RepeatFilter::Flush() {
  std::vector<std::string> say;
  for (Report& report : reports_) {
    if (report.repeats == 0) continue;
    say.push_back(Summary(report));
    report.repeats = 0;
    report.last_line.clear();
  }
  return say;
}

}  // namespace host
