// The host's one loop with sources the test scripts: which of them a round
// dispatches, and what it tells each, against real pipes.

#include "host/loop/event_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/loop/loop_test_support.h"

namespace {

using namespace std::chrono_literals;
using host::EventLoop;
using host::LoopClock;
using looptest::Pipe;
using looptest::ScriptedSource;

// What a source of a case asks for.
enum class Descriptor { kNone, kReadable, kQuiet };

struct SourceSpec {
  Descriptor descriptor = Descriptor::kNone;
  // From the round's start; none: no deadline.
  std::optional<std::chrono::milliseconds> deadline;
  // What its dispatch does to the loop.
  enum class Act { kNothing, kRemoveNext, kRemoveItself, kRunNested, kAddSpare } act = Act::kNothing;
};

// What the case expects of one source in the round.
struct Expected {
  bool dispatched = false;
  short revents = 0;
  bool deadline_passed = false;
};

struct LoopCase {
  std::string name;
  std::vector<SourceSpec> sources;
  // RunOnce until this long after the start; none: RunOnce(nullopt).
  std::optional<std::chrono::milliseconds> until;
  std::vector<Expected> expected;
  // Whether the spare source (kAddSpare) is dispatched in the round.
  bool spare_dispatched = false;
};

// The highest descriptor the process has open now.
int HighestOpenDescriptor() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

class LoopCaseTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LoopCaseTest, DispatchesTheReadySourcesAndTellsThemWhy) {
  const LoopCase& c = GetParam();
  EventLoop loop;
  std::vector<Pipe> pipes(c.sources.size());
  std::vector<std::unique_ptr<ScriptedSource>> sources;
  ScriptedSource spare;
  spare.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now}; };
  const LoopClock::time_point start = LoopClock::now();
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    const SourceSpec& spec = c.sources[i];
    if (spec.descriptor == Descriptor::kReadable) pipes[i].Write("x");
    auto source = std::make_unique<ScriptedSource>();
    const int fd = spec.descriptor == Descriptor::kNone ? -1 : pipes[i].read_end();
    std::optional<LoopClock::time_point> deadline;
    if (spec.deadline) deadline = start + *spec.deadline;
    source->interest = [fd, deadline](LoopClock::time_point) {
      return host::LoopInterest{fd, static_cast<short>(fd >= 0 ? POLLIN : 0), deadline};
    };
    sources.push_back(std::move(source));
  }
  std::vector<bool> nested_ran;
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    ScriptedSource& source = *sources[i];
    switch (c.sources[i].act) {
      case SourceSpec::Act::kNothing:
        break;
      case SourceSpec::Act::kRemoveNext:
        source.on_dispatch = [&loop, &sources, i] { loop.Remove(*sources[i + 1]); };
        break;
      case SourceSpec::Act::kRemoveItself:
        source.on_dispatch = [&loop, &source] { loop.Remove(source); };
        break;
      case SourceSpec::Act::kRunNested:
        source.on_dispatch = [&loop, &nested_ran] { nested_ran.push_back(loop.RunOnce(LoopClock::now())); };
        break;
      case SourceSpec::Act::kAddSpare:
        source.on_dispatch = [&loop, &spare] { loop.Add(spare); };
        break;
    }
    loop.Add(source);
  }

  std::optional<LoopClock::time_point> until;
  if (c.until) until = start + *c.until;
  ASSERT_TRUE(loop.RunOnce(until));

  ASSERT_EQ(c.expected.size(), c.sources.size());
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    SCOPED_TRACE("source " + std::to_string(i));
    const std::vector<host::LoopEvent>& seen = sources[i]->dispatched;
    ASSERT_EQ(seen.size(), c.expected[i].dispatched ? 1u : 0u);
    if (seen.empty()) continue;
    EXPECT_EQ(seen[0].revents & (POLLIN | POLLOUT), c.expected[i].revents);
    EXPECT_EQ(seen[0].deadline_passed, c.expected[i].deadline_passed);
    // Each is prepared once, and told the time after the wait.
    EXPECT_EQ(sources[i]->prepared, 1);
    EXPECT_GE(seen[0].now, start);
  }
  EXPECT_EQ(!spare.dispatched.empty(), c.spare_dispatched);
  // A round asked for from inside a dispatch does nothing.
  for (bool ran : nested_ran) EXPECT_FALSE(ran);

  // Removed sources are gone for the next round; the others stay.
  for (std::size_t i = 0; i < c.sources.size(); ++i) sources[i]->prepared = 0;
  ASSERT_TRUE(loop.RunDue());
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    const bool removed = c.sources[i].act == SourceSpec::Act::kRemoveItself ||
                         (i > 0 && c.sources[i - 1].act == SourceSpec::Act::kRemoveNext);
    EXPECT_EQ(sources[i]->prepared, removed ? 0 : 1) << "source " << i;
  }
}

using Act = SourceSpec::Act;
constexpr auto kReadable = Descriptor::kReadable;
constexpr auto kQuiet = Descriptor::kQuiet;

INSTANTIATE_TEST_SUITE_P(
    Rounds, LoopCaseTest,
    ::testing::Values(
        // The wait ends at the earliest deadline: a loop that waited for a
        // later one would find both passed.
        LoopCase{"EarliestDeadlineEndsTheWait",
                 {{kQuiet, 30ms}, {Descriptor::kNone, 3s}, {kQuiet, std::nullopt}},
                 std::nullopt,
                 {{true, 0, true}, {}, {}}},
        // `until` ends it too, and then nobody is due.
        LoopCase{"UntilEndsTheWaitWithNobodyDue", {{kQuiet, 3s}, {kQuiet, std::nullopt}}, 20ms, {{}, {}}},
        // A readable descriptor ends it at once, and only its source runs.
        LoopCase{"AReadyDescriptorRunsItsSourceAlone",
                 {{kQuiet, 3s}, {kReadable, std::nullopt}, {Descriptor::kNone, std::nullopt}},
                 std::nullopt,
                 {{}, {true, POLLIN, false}, {}}},
        // A source told both.
        LoopCase{"ReadyAndDueAtOnce", {{kReadable, 0ms}}, std::nullopt, {{true, POLLIN, true}}},
        // A source removed by an earlier one's dispatch is not dispatched.
        LoopCase{"RemovedDuringTheRoundIsNotDispatched",
                 {{kReadable, std::nullopt, Act::kRemoveNext}, {kReadable, std::nullopt}, {kReadable, std::nullopt}},
                 std::nullopt,
                 {{true, POLLIN, false}, {}, {true, POLLIN, false}}},
        // A source that leaves during its own dispatch does not disturb the
        // walk: the one after it still runs.
        LoopCase{"LeavingInItsOwnDispatch",
                 {{kReadable, std::nullopt, Act::kRemoveItself}, {kReadable, std::nullopt}},
                 std::nullopt,
                 {{true, POLLIN, false}, {true, POLLIN, false}}},
        // A source added during a round takes part from the next one.
        LoopCase{"AddedDuringTheRoundWaitsForTheNext",
                 {{kReadable, std::nullopt, Act::kAddSpare}},
                 std::nullopt,
                 {{true, POLLIN, false}},
                 false},
        // A round asked for from a dispatch does nothing: each source is
        // still prepared and dispatched once.
        LoopCase{"ANestedRunDoesNothing",
                 {{kReadable, std::nullopt, Act::kRunNested}, {kReadable, std::nullopt}},
                 std::nullopt,
                 {{true, POLLIN, false}, {true, POLLIN, false}}}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// A round with work due at once looks at the descriptors only when the last
// look is more than a millisecond old: a busy program's looks cost no
// system call between two of them.
TEST(EventLoopTest, ADueRoundRightAfterALookSkipsThePoll) {
  EventLoop loop;
  Pipe pipe;
  ScriptedSource readable;
  readable.interest = [&](LoopClock::time_point) { return host::LoopInterest{pipe.read_end(), POLLIN, std::nullopt}; };
  ScriptedSource due;
  due.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now}; };
  loop.Add(readable);
  loop.Add(due);

  // Quiet: the first round looks.
  ASSERT_TRUE(loop.RunOnce(LoopClock::now()));
  EXPECT_EQ(loop.polls(), 1u);
  const LoopClock::time_point looked = LoopClock::now();
  pipe.Write("x");
  ASSERT_TRUE(loop.RunOnce(std::nullopt));
  const bool fresh = LoopClock::now() - looked < 1ms;
  if (fresh) {
    // No look: the readable descriptor waits for the next one.
    EXPECT_EQ(loop.polls(), 1u);
    EXPECT_TRUE(readable.dispatched.empty());
  }
  EXPECT_EQ(due.dispatched.size(), 2u);

  // Once the look is old, a due round looks too.
  std::this_thread::sleep_for(2ms);
  const std::uint64_t polls = loop.polls();
  ASSERT_TRUE(loop.RunOnce(std::nullopt));
  EXPECT_EQ(loop.polls(), polls + 1);
  ASSERT_FALSE(readable.dispatched.empty());
  EXPECT_TRUE(readable.dispatched.back().revents & POLLIN);
}

// RunDue never looks: only the sources whose deadline came run.
TEST(EventLoopTest, RunDueDispatchesOnlyWhatIsDue) {
  EventLoop loop;
  Pipe pipe;
  pipe.Write("x");
  ScriptedSource readable;
  readable.interest = [&](LoopClock::time_point) { return host::LoopInterest{pipe.read_end(), POLLIN, std::nullopt}; };
  ScriptedSource due;
  due.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now - 1ms}; };
  ScriptedSource later;
  later.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now + 1h}; };
  loop.Add(readable);
  loop.Add(due);
  loop.Add(later);
  ASSERT_TRUE(loop.RunDue());
  EXPECT_EQ(loop.polls(), 0u);
  EXPECT_TRUE(readable.dispatched.empty());
  ASSERT_EQ(due.dispatched.size(), 1u);
  EXPECT_TRUE(due.dispatched[0].deadline_passed);
  EXPECT_TRUE(later.dispatched.empty());
  ASSERT_TRUE(loop.next_deadline().has_value());
  EXPECT_LE(*loop.next_deadline(), LoopClock::now());
}

// A poll that fails for a reason other than a signal is told, once while
// the reason stays the same; the round goes on with the deadlines alone,
// and does not come back at once.
TEST(EventLoopTest, APollErrorIsToldAndTheRoundStillRunsWhatIsDue) {
  EventLoop loop;
  std::vector<int> told;
  loop.SetPollErrorReport([&](int error) { told.push_back(error); });
  Pipe first;
  Pipe second;
  first.Write("x");
  ScriptedSource a;
  a.interest = [&](LoopClock::time_point) { return host::LoopInterest{first.read_end(), POLLIN, std::nullopt}; };
  ScriptedSource b;
  b.interest = [&](LoopClock::time_point) { return host::LoopInterest{second.read_end(), POLLIN, std::nullopt}; };
  ScriptedSource timed;
  timed.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now + 2ms}; };
  loop.Add(a);
  loop.Add(b);
  loop.Add(timed);

  // More descriptors to look at than the process may have open: ppoll fails
  // with EINVAL. The limit stays above what is open now, with room to spare,
  // since the sanitizers' runtimes open pipes of their own; the many watchers
  // of one pipe make the poll longer than the limit.
  rlimit found{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &found), 0);
  rlimit low = found;
  low.rlim_cur = static_cast<rlim_t>(HighestOpenDescriptor() + 32);
  ASSERT_LT(low.rlim_cur, found.rlim_cur);
  std::vector<ScriptedSource> watchers(low.rlim_cur);
  for (ScriptedSource& watcher : watchers) {
    watcher.interest = [&](LoopClock::time_point) { return host::LoopInterest{second.read_end(), POLLIN, std::nullopt}; };
    loop.Add(watcher);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool first_round = loop.RunOnce(std::nullopt);
  const bool second_round = loop.RunOnce(std::nullopt);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &found), 0);

  EXPECT_TRUE(first_round);
  EXPECT_TRUE(second_round);
  EXPECT_EQ(loop.poll_errors(), 2u);
  EXPECT_EQ(told, std::vector<int>{EINVAL});
  // Nothing was looked at: the readable descriptor was not reported.
  EXPECT_TRUE(a.dispatched.empty());
  EXPECT_EQ(timed.dispatched.size(), 2u);

  // Once the poll works again, the descriptor is seen.
  ASSERT_TRUE(loop.RunOnce(std::nullopt));
  ASSERT_EQ(a.dispatched.size(), 1u);
  EXPECT_TRUE(a.dispatched[0].revents & POLLIN);
}

// A timer is a source of its own: it runs its action once its time came,
// and then waits to be armed again.
TEST(EventLoopTest, ATimerRunsOnceAtItsTime) {
  EventLoop loop;
  int fired = 0;
  host::LoopTimer timer([&](LoopClock::time_point) { ++fired; });
  loop.Add(timer);
  ASSERT_TRUE(loop.RunOnce(LoopClock::now() + 5ms));
  EXPECT_EQ(fired, 0);
  timer.Arm(LoopClock::now() + 10ms);
  ASSERT_TRUE(loop.RunOnce(std::nullopt));  // returns because the timer asked for it
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.when().has_value());
  ASSERT_TRUE(loop.RunOnce(LoopClock::now() + 5ms));
  EXPECT_EQ(fired, 1);
  timer.Arm(LoopClock::now());
  timer.Disarm();
  ASSERT_TRUE(loop.RunOnce(LoopClock::now() + 5ms));
  EXPECT_EQ(fired, 1);
}

// Adding a source twice keeps one membership; removing it ends it.
TEST(EventLoopTest, ASourceIsAMemberOnce) {
  EventLoop loop;
  ScriptedSource source;
  source.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now}; };
  loop.Add(source);
  loop.Add(source);
  ASSERT_TRUE(loop.RunDue());
  EXPECT_EQ(source.dispatched.size(), 1u);
  loop.Remove(source);
  ASSERT_TRUE(loop.RunDue());
  EXPECT_EQ(source.dispatched.size(), 1u);
  EXPECT_EQ(source.prepared, 1);
}

}  // namespace
