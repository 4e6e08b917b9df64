/*
 * Checks how repeated reports are thinned out, with every time passed in as an argument so that no
 * test has to wait. Offer takes a key, a text and a time and returns the lines to say now; an
 * empty list means the report was only counted. What was counted comes out later as a summary,
 * through Due once the hold is over, through Flush at once, or ahead of the line a later Offer
 * returns. Each test has its own filter, and its calls build on the state the earlier ones left.
 */
#include "host/loop/repeat_filter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using host::RepeatFilter;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const RepeatFilter::Clock::time_point kStart = RepeatFilter::Clock::from_time_t(1798000000);

// "HH:MM" of a time, in local time, as the summaries give it.
std::string Minute(RepeatFilter::Clock::time_point when) {
  const std::time_t seconds = RepeatFilter::Clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[8];
  // strftime returns the number of characters written, five here, which becomes the string's
  // length.
  return std::string(text, std::strftime(text, sizeof text, "%H:%M", &local));
}

TEST(RepeatFilter, SaysAReportOnceThenHowOftenItCameOncePerHold) {
  RepeatFilter filter;
  EXPECT_EQ(filter.Offer("lost", "lost #0", kStart), Lines{"lost #0"});
  // All 40 offers must fall within the hold that began at kStart.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(filter.Offer("lost", "lost #" + std::to_string(i), kStart + i * 1s), Lines{});
  EXPECT_EQ(filter.NextDue(), kStart + RepeatFilter::kHold);
  EXPECT_EQ(filter.Due(kStart + RepeatFilter::kHold - 1s), Lines{});
  // The summary carries the latest text, and its count leaves out the first report, which was
  // already said.
  EXPECT_EQ(filter.Due(kStart + RepeatFilter::kHold),
            Lines{"lost #40 (... 40 more times since " + Minute(kStart) + ")"});
  EXPECT_EQ(filter.NextDue(), std::nullopt) << "nothing waits until it comes again";
  // The count starts again from the summary.
  const auto later = kStart + RepeatFilter::kHold;
  EXPECT_EQ(filter.Offer("lost", "lost #41", later + 1s), Lines{});
  EXPECT_EQ(filter.Flush(), Lines{"lost #41 (... 1 more time since " + Minute(later) + ")"});
  EXPECT_EQ(filter.Flush(), Lines{});
}

TEST(RepeatFilter, AReportAfterItsHoldIsSaidAfterTheSummaryOfTheRest) {
  RepeatFilter filter;
  EXPECT_EQ(filter.Offer("lost", "lost #0", kStart), Lines{"lost #0"});
  EXPECT_EQ(filter.Offer("lost", "lost #1", kStart + 1s), Lines{});
  // Due was not called in between, so Offer itself returns the overdue summary first.
  EXPECT_EQ(filter.Offer("lost", "lost #2", kStart + RepeatFilter::kHold + 5s),
            (Lines{"lost #1 (... 1 more time since " + Minute(kStart) + ")", "lost #2"}));
  // Not repeated meanwhile: said again as it is, once its hold is over.
  EXPECT_EQ(filter.Offer("lost", "lost #3", kStart + 2 * RepeatFilter::kHold + 5s), Lines{"lost #3"});
}

TEST(RepeatFilter, DifferentReportsAreCountedApart) {
  RepeatFilter filter;
  EXPECT_EQ(filter.Offer("vanished", "vanished", kStart), Lines{"vanished"});
  EXPECT_EQ(filter.Offer("back", "back", kStart + 1s), Lines{"back"});
  EXPECT_EQ(filter.Offer("vanished", "vanished", kStart + 2s), Lines{});
  EXPECT_EQ(filter.Offer("back", "back", kStart + 3s), Lines{});
  EXPECT_EQ(filter.Offer("back", "back", kStart + 4s), Lines{});
  EXPECT_EQ(filter.Flush(), (Lines{"vanished (... 1 more time since " + Minute(kStart) + ")",
                                   "back (... 2 more times since " + Minute(kStart + 1s) + ")"}));
}

TEST(RepeatFilter, RemembersABoundedNumberAndSaysWhatAForgottenOneOwed) {
  RepeatFilter filter;
  EXPECT_EQ(filter.Offer("first", "first", kStart), Lines{"first"});
  EXPECT_EQ(filter.Offer("first", "first again", kStart + 1s), Lines{});
  // Starting at 1 leaves room for "first", so the memory is exactly full when "new" arrives.
  for (std::size_t i = 1; i < RepeatFilter::kRemembered; ++i) {
    const std::string key = "other " + std::to_string(i);
    EXPECT_EQ(filter.Offer(key, key, kStart + 2s + i * 1s), Lines{key});
  }
  EXPECT_EQ(filter.Offer("new", "new", kStart + 1min),
            (Lines{"first again (... 1 more time since " + Minute(kStart) + ")", "new"}));
  EXPECT_EQ(filter.Offer("first", "first", kStart + 2min), Lines{"first"}) << "forgotten: said afresh";
}

}  // namespace
