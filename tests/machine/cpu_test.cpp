/*
 * Checks when a raised interrupt line reaches its handler and what state is left afterwards. The
 * handler is a plain procedure that finds the processor and the bus through machine::Current(), so
 * the fixture makes its own machine current before a test raises the line. Results come back
 * through handler_log, which is reset for each test, and through the controller's registers and
 * counters.
 */
#include "machine/cpu.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "machine/machine.h"

namespace {

using machine::Pic8259;

constexpr int kLine = 4;
constexpr std::uint8_t kVector = Pic8259::kDefaultVectorBase + kLine;
constexpr std::uint8_t kOnlyLineUnmasked = static_cast<std::uint8_t>(~(1u << kLine));

// What the test handler saw; a handler is a plain procedure, so it reports here.
struct HandlerLog {
  int calls = 0;
  // Starts true because EndingHandler ANDs into it, so it proves nothing until calls is above
  // zero.
  bool flag_held = true;
};
HandlerLog handler_log;

void EndingHandler() {
  ++handler_log.calls;
  machine::Cpu& cpu = machine::Current().cpu;
  handler_log.flag_held = handler_log.flag_held && cpu.InterruptsDisabledHere();
  // Without this the line would stay in service and hold back its own later requests.
  machine::Current().bus.Out(Pic8259::kCommandPort, Pic8259::kNonSpecificEoi);
}

class CpuTest : public ::testing::Test {
 protected:
  CpuTest() {
    handler_log = {};
    machine::SetCurrent(&board_);
    board_.bus.Out(Pic8259::kMaskPort, kOnlyLineUnmasked);
  }
  ~CpuTest() override { machine::SetCurrent(nullptr); }

  // A device raises its line and lets the processor look, as the UART's wiring does.
  void RaiseLine() {
    board_.pic.SetRequestLine(kLine, true);
    board_.cpu.ServiceInterrupts();
  }
  void DropLine() { board_.pic.SetRequestLine(kLine, false); }

  machine::Machine board_;
};

TEST_F(CpuTest, LineRaisedWhileDisabledIsDeliveredAtEnable) {
  board_.cpu.SetVector(kVector, EndingHandler);
  board_.cpu.DisableInterrupts();
  RaiseLine();
  EXPECT_EQ(handler_log.calls, 0);
  board_.cpu.EnableInterrupts();
  EXPECT_EQ(handler_log.calls, 1);
  EXPECT_FALSE(board_.cpu.InterruptsDisabledHere());
}

TEST_F(CpuTest, HandlerRunsWithFlagHeldAndReleasesItAfter) {
  board_.cpu.SetVector(kVector, EndingHandler);
  RaiseLine();
  ASSERT_EQ(handler_log.calls, 1);
  EXPECT_TRUE(handler_log.flag_held);
  EXPECT_FALSE(board_.cpu.InterruptsDisabledHere());
  EXPECT_EQ(board_.pic.in_service(), 0);
}

TEST_F(CpuTest, EmptyVectorEndsTheInterrupt) {
  RaiseLine();
  EXPECT_EQ(board_.cpu.interrupts_delivered(), 1u);
  EXPECT_EQ(board_.pic.end_of_interrupt_count(), 1u);
  EXPECT_EQ(board_.pic.in_service(), 0);
  // A request needs a rising edge, so the line has to fall before it can ask again.
  DropLine();
  RaiseLine();  // the line is free for the next request
  EXPECT_EQ(board_.cpu.interrupts_delivered(), 2u);
}

}  // namespace
