// The driver's termination hook: every way out of the program removes the
// driver and then lets the hooks registered before it run.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "serial/com_interrupt.h"
#include "tests/serial/serial_fixture.h"

namespace serialtest {
namespace {

using namespace machine::uart_bits;

// A hook registered before the driver's, and what it found when it ran.
struct EarlierHookLog {
  int runs = 0;
  // Starts true, so a false after the run can only come from EarlierHook having read ComInstalled
  // itself.
  bool driver_installed = true;
};
EarlierHookLog earlier_hook;
// Leaves ExitHook alone: it is the oldest hook here and has no predecessor to put back.
void EarlierHook() {
  ++earlier_hook.runs;
  earlier_hook.driver_installed = ComInstalled;
}

int previous_vector_calls = 0;
void PreviousHandler() { ++previous_vector_calls; }

class ExitHookTest : public ModelSerialTest {
 protected:
  // The order matters: ComStartModule keeps the hook it finds in ComSavedExitHook, so EarlierHook
  // has to be registered first. The log is a global and is reset for each test.
  ExitHookTest() {
    earlier_hook = {};
    ExitHook = EarlierHook;
    ComStartModule();
  }
};

TEST_F(ExitHookTest, StartUpPutsDriverHookInFrontOfTheOneFound) {
  EXPECT_EQ(ExitHook, &ComExitHook);
  EXPECT_EQ(ComSavedExitHook, &EarlierHook);
}

TEST_F(ExitHookTest, EndOfProgramRemovesDriverThenRunsEarlierHook) {
  // These values differ from what an installation leaves (modem control 0Bh, interrupt enable
  // 01h), so finding them again after the end shows that the hook wrote them back.
  Poke(kMcr, kMcrDtr);
  Poke(kIer, kIerModemStatus);
  machine_.cpu.SetVector(kVector, PreviousHandler);
  const std::uint8_t mask_before = machine_.pic.mask();
  ASSERT_EQ(Install(1), ComOk);

  EXPECT_EQ(ExitCodeOf([] { EndProgram(0); }), 0);

  EXPECT_EQ(Peek(kMcr), kMcrDtr);
  EXPECT_EQ(Peek(kIer), kIerModemStatus);
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &PreviousHandler);
  EXPECT_EQ(machine_.pic.mask(), mask_before);
  EXPECT_EQ(earlier_hook.runs, 1);
  EXPECT_FALSE(earlier_hook.driver_installed);  // newest first: the driver was already gone
  EXPECT_EQ(ExitHook, nullptr);
}

// Ways the program can end without a working installation.
enum class NotInstalled { kNeverTried, kBadPort, kNoHardware };

class ExitWithoutInstallTest : public ExitHookTest, public ::testing::WithParamInterface<NotInstalled> {};

TEST_P(ExitWithoutInstallTest, HookRestoresNothingAndStillPutsBackEarlierHook) {
  constexpr std::uint16_t kPortWithoutUart = 2;
  constexpr IoPort kBase2 = 0x2F8;
  // Port 2 is made to read as an empty slot, so Install(2) ends with ComNoHardware. kNeverTried
  // passes both ifs below and calls nothing.
  tap_.Float(kBase2, At(kBase2, UartRegister::kScratch));
  if (GetParam() == NotInstalled::kBadPort) {
    ASSERT_EQ(Install(0), ComBadPort);
  }
  if (GetParam() == NotInstalled::kNoHardware) {
    ASSERT_EQ(Install(kPortWithoutUart), ComNoHardware);
  }
  // Set up after the failed Install so that its probing does not count: a hook that restored
  // anything would show as a logged port access or a changed vector.
  machine_.cpu.SetVector(kVector, PreviousHandler);
  tap_.ClearLog();

  EXPECT_EQ(ExitCodeOf([] { EndProgram(0); }), 0);

  EXPECT_TRUE(tap_.log().empty());
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &PreviousHandler);
  EXPECT_EQ(earlier_hook.runs, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitWithoutInstallTest,
                         ::testing::Values(NotInstalled::kNeverTried, NotInstalled::kBadPort,
                                           NotInstalled::kNoHardware));

class BadReadIndexTest : public ExitHookTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(BadReadIndexTest, EndsWith201AndTheHookStillRemovesTheDriver) {
  machine_.cpu.SetVector(kVector, PreviousHandler);
  ASSERT_EQ(Install(1), ComOk);
  // A byte waits in the buffer, so ComReadChar has something to fetch with the bad index set next.
  Arrive({0x41});
  ComRxOut = GetParam();

  EXPECT_EQ(ExitCodeOf([] { ComReadChar(); }), 201);

  EXPECT_EQ(dos_.standard_output.rfind("Runtime error 201 at ", 0), 0u) << dos_.standard_output;
  EXPECT_FALSE(ComInstalled);
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &PreviousHandler);
  EXPECT_EQ(earlier_hook.runs, 1);
}

INSTANTIATE_TEST_SUITE_P(OutsideSlots, BadReadIndexTest, ::testing::Values(0, 129, 65535));

}  // namespace
}  // namespace serialtest
