// The serial adapter's wiring on the board: the UART's interrupt output
// reaches the 8259 only while its OUT2 pin is set.

#include <gtest/gtest.h>

#include <cstdint>

#include "machine/machine.h"
#include "tests/machine/uart_test_support.h"

namespace {

using machine::Pic8259;
using machine::UartRegister;
using uarttest::At;
using namespace machine::uart_bits;

constexpr int kLine = 4;
constexpr std::uint8_t kAllMasked = 0xFF;
constexpr std::uint8_t kOnlyLineUnmasked = static_cast<std::uint8_t>(~(1u << kLine));

class UartBoardWiringTest : public ::testing::Test {
 protected:
  UartBoardWiringTest() {
    machine::SetCurrent(&board_);
    // Through the bus, as the system's code does it; the empty vector ends each interrupt.
    board_.bus.Out(Pic8259::kMaskPort, kOnlyLineUnmasked);
    board_.bus.Out(At(UartRegister::kInterruptEnable), kIerReceivedData);
  }
  ~UartBoardWiringTest() override { machine::SetCurrent(nullptr); }

  std::uint64_t Delivered() const { return board_.cpu.interrupts_delivered(); }

  machine::Machine board_;
  machine::Uart8250 uart_{uarttest::kBase};
  machine::PortBus::Registration wiring_ = board_.AttachSerialPort(uart_, kLine);
};

TEST_F(UartBoardWiringTest, InterruptReachesProcessorOnlyWhileOut2IsSet) {
  board_.bus.Out(At(UartRegister::kModemControl), kMcrDtr | kMcrRts);
  uart_.Receive(0x41);
  EXPECT_EQ(Delivered(), 0u);
  EXPECT_EQ(board_.pic.requests(), 0);
  board_.bus.Out(At(UartRegister::kModemControl), kMcrDtr | kMcrRts | kMcrOut2);
  EXPECT_EQ(Delivered(), 1u);
}

TEST_F(UartBoardWiringTest, EachNewCauseAfterTheLastIsClearedRaisesANewRequest) {
  board_.bus.Out(At(UartRegister::kModemControl), kMcrOut2);
  uart_.Receive(0x41);
  ASSERT_EQ(Delivered(), 1u);
  EXPECT_EQ(board_.bus.In(At(UartRegister::kData)), 0x41);  // the output drops
  uart_.Receive(0x42);
  EXPECT_EQ(Delivered(), 2u);
}

TEST_F(UartBoardWiringTest, ClearingOut2WithdrawsAWaitingRequest) {
  board_.bus.Out(Pic8259::kMaskPort, kAllMasked);  // the request latches but waits
  board_.bus.Out(At(UartRegister::kModemControl), kMcrOut2);
  uart_.Receive(0x41);
  ASSERT_EQ(board_.pic.requests(), 1u << kLine);
  board_.bus.Out(At(UartRegister::kModemControl), 0);
  EXPECT_EQ(board_.pic.requests(), 0);
  board_.bus.Out(Pic8259::kMaskPort, kOnlyLineUnmasked);
  EXPECT_EQ(Delivered(), 0u);
}

// What the host's bridge asks before each received byte: whether the
// received-data interrupt can reach the processor. Every one of the three
// conditions is needed, and loopback holds OUT2 off the line.
TEST_F(UartBoardWiringTest, ReceivedDataReachesProcessorOnlyWithIerOut2AndTheLineUnmasked) {
  struct Case {
    std::uint8_t ier;
    std::uint8_t mcr;
    std::uint8_t mask;
    bool reaches;
  };
  const Case cases[] = {
      {kIerReceivedData, kMcrOut2, kOnlyLineUnmasked, true},
      {kIerReceivedData, kMcrOut2 | kMcrDtr | kMcrRts, kOnlyLineUnmasked, true},
      {0, kMcrOut2, kOnlyLineUnmasked, false},
      {kIerTransmitterEmpty, kMcrOut2, kOnlyLineUnmasked, false},
      {kIerReceivedData, kMcrDtr | kMcrRts, kOnlyLineUnmasked, false},
      {kIerReceivedData, kMcrOut2 | kMcrLoopback, kOnlyLineUnmasked, false},
      {kIerReceivedData, kMcrOut2, kAllMasked, false},
      {kIerReceivedData, kMcrOut2, static_cast<std::uint8_t>(1u << kLine), false},
  };
  for (const Case& c : cases) {
    board_.bus.Out(At(UartRegister::kInterruptEnable), c.ier);
    board_.bus.Out(At(UartRegister::kModemControl), c.mcr);
    board_.bus.Out(Pic8259::kMaskPort, c.mask);
    EXPECT_EQ(board_.ReceivedDataReachesProcessor(uart_, kLine), c.reaches)
        << "IER " << int{c.ier} << " MCR " << int{c.mcr} << " mask " << int{c.mask};
  }
}

}  // namespace
