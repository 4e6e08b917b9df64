// The termination sequence: hooks newest first, the pending error cleared
// before each, a fatal stop inside a hook, the message, and the log buffers
// written out on every way out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/pc.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "platform/text_file.h"
#include "tests/support/test_machine.h"

namespace {

using testsupport::MachineTest;

// What the hooks of a test saw, in order.
std::vector<std::string> HookTrace;
ExitProcedure SavedByFirst = nullptr;
ExitProcedure SavedBySecond = nullptr;

void FirstHook() {
  HookTrace.push_back("first pending=" + std::to_string(PendingIoError));
  ExitHook = SavedByFirst;
}

void SecondHook() {
  HookTrace.push_back("second pending=" + std::to_string(PendingIoError));
  PendingIoError = 77;  // left behind for the next hook to find cleared
  ExitHook = SavedBySecond;
}

void FailingHook() {
  HookTrace.push_back("failing");
  ExitHook = SavedBySecond;  // puts its predecessor back before failing
  FatalStop(204);
}

void LateBreakHook() {
  HookTrace.push_back("late");
  machine::Current().RaiseBreakSignal();
  machine::Current().CheckBreakSignal();  // ignored: the program is already ending
  ExitHook = SavedBySecond;
}

class RuntimeTest : public MachineTest {
 protected:
  RuntimeTest() {
    HookTrace.clear();
    StartRuntime();
    StartConsole();
  }

  // Registers hooks as two modules would at start-up: first, then second.
  static void RegisterHooks(ExitProcedure first, ExitProcedure second) {
    SavedByFirst = ExitHook;
    ExitHook = first;
    SavedBySecond = ExitHook;
    ExitHook = second;
  }
};

TEST_F(RuntimeTest, HooksRunNewestFirstWithPendingErrorCleared) {
  RegisterHooks(FirstHook, SecondHook);
  PendingIoError = 5;
  EXPECT_EQ(ExitCodeOf([] { EndProgram(0); }), 0);
  EXPECT_EQ(HookTrace, (std::vector<std::string>{"second pending=0", "first pending=0"}));
  EXPECT_EQ(ExitHook, nullptr);
  EXPECT_EQ(dos_.standard_output, "");
}

TEST_F(RuntimeTest, FailingHookLeavesItsOwnNumberAndTheHooksItPutBack) {
  RegisterHooks(FirstHook, FailingHook);
  EXPECT_EQ(ExitCodeOf([] { FatalStop(101); }), 204);
  EXPECT_EQ(HookTrace, (std::vector<std::string>{"failing", "first pending=0"}));
  // One message, for the stop that ended the program.
  EXPECT_EQ(dos_.standard_output.find("Runtime error 101"), std::string::npos);
  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 204 at ", 0), 0u) << dos_.standard_output;
}

TEST_F(RuntimeTest, BreakSignalWhileEndingIsIgnored) {
  RegisterHooks(FirstHook, LateBreakHook);
  EXPECT_EQ(ExitCodeOf([] { EndProgram(3); }), 3);
  EXPECT_EQ(HookTrace, (std::vector<std::string>{"late", "first pending=0"}));
}

TEST_F(RuntimeTest, BreakSignalEndsWith255AndNoMessage) {
  machine_.RaiseBreakSignal();
  EXPECT_EQ(ExitCodeOf([] { pc::KeyStatus(); }), 255);
  EXPECT_EQ(dos_.standard_output, "");
}

TEST_F(RuntimeTest, DivideFaultIsFatalStop200) {
  EXPECT_EQ(ExitCodeOf([] { machine::Current().cpu.Interrupt(machine::kDivideFaultVector); }), 200);
  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 200 at ", 0), 0u);
}

TEST_F(RuntimeTest, MessageHasThreeDigitsAndUpperCaseHexLocation) {
  EXPECT_EQ(ExitCodeOf([] { FatalStopAt(5, {0x0A1F, 0x00C3}); }), 5);
  EXPECT_EQ(dos_.standard_output, "Runtime error 005 at 0A1F:00C3.\r\n");
}

TEST_F(RuntimeTest, ExitCodeAndMessageNumberAreTheLowEightBits) {
  EXPECT_EQ(ExitCodeOf([] { FatalStopAt(300, {1, 2}); }), 44);
  EXPECT_EQ(dos_.standard_output, "Runtime error 044 at 0001:0002.\r\n");
}

TEST_F(RuntimeTest, EachCheckSiteHasItsOwnFixedLocation) {
  const auto here = [] { return LocationOf(std::source_location::current()); };
  const auto there = [] { return LocationOf(std::source_location::current()); };
  EXPECT_EQ(here().segment, there().segment);  // same module
  EXPECT_NE(here().offset, there().offset);    // other line
  EXPECT_EQ(here().offset, here().offset);
}

TEST_F(RuntimeTest, CheckRangeStopsWith201OnlyOutsideInclusiveBounds) {
  struct Case {
    std::int32_t value, low, high;
    bool stops;
  };
  for (const Case& c : {Case{1, 1, 4, false}, Case{4, 1, 4, false}, Case{0, 1, 4, true}, Case{5, 1, 4, true},
                        Case{-1, 0, 65535, true}, Case{65535, 0, 65535, false}, Case{256, 0, 255, true}}) {
    if (c.stops) {
      EXPECT_EQ(ExitCodeOf([&] { CheckRange(c.value, c.low, c.high); }), 201) << c.value;
      StartRuntime();
      StartConsole();
    } else {
      CheckRange(c.value, c.low, c.high);
    }
  }
}

TEST_F(RuntimeTest, CheckIoStopsWithThePendingNumberOnlyWhenOneIsPending) {
  CheckIo();
  PendingIoError = 150;
  EXPECT_EQ(ExitCodeOf([] { CheckIo(); }), 150);
  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 150 at ", 0), 0u);
}

TEST_F(RuntimeTest, RuntimeVectorsArePutBackAtTheEnd) {
  const auto before = pc::GetInterruptVector(0x75);
  pc::SetInterruptVector(0x75, [] {});
  ExitCodeOf([] { EndProgram(0); });
  EXPECT_EQ(pc::GetInterruptVector(0x75), before);
  EXPECT_EQ(pc::GetInterruptVector(machine::kDivideFaultVector), nullptr);
}

// The buffers of open log files reach the disk on every way out, not only
// at the logger's own closing.
class EveryWayOutTest : public RuntimeTest, public ::testing::WithParamInterface<int> {};

TEST_P(EveryWayOutTest, WritesOutWhatOpenFilesStillBuffer) {
  static TextFile log;
  log = TextFile{};
  CreateTextFile(log, "teplota.txt");
  WriteText(log, "Namerena teplota je :023.5 st.Celsia");
  WriteLineEnd(log);
  EXPECT_EQ(dos_.disk["teplota.txt"], "");  // still in the buffer
  const int way = GetParam();
  ExitCodeOf([way] {
    switch (way) {
      case 0: EndProgram(0); break;
      case 1: FatalStop(101); break;
      case 2: machine::Current().RaiseBreakSignal(); pc::KeyStatus(); break;
      default: machine::Current().TypeCtrlBreak(); ReadKeyCode(); break;
    }
  });
  EXPECT_EQ(dos_.disk["teplota.txt"], "Namerena teplota je :023.5 st.Celsia\r\n");
}

INSTANTIATE_TEST_SUITE_P(EndProgramFatalStopBreakSignalCtrlBreak, EveryWayOutTest, ::testing::Values(0, 1, 2, 3));

}  // namespace
