// The 8250 model's registers and the side effects of reading them.

#include <gtest/gtest.h>

#include <cstdint>

#include "machine/uart8250.h"
#include "tests/machine/uart_test_support.h"

namespace {

using machine::UartRegister;
using namespace machine::uart_bits;

// Reads and writes the 8250 model's registers and checks which reads change its state. Events from
// outside come in through Receive, ReceiveBreak and SetModemInputs, and the port reads then show
// what is pending. Many reads have side effects, so their order is part of each test: a second
// read of the same register often checks what the first one cleared. The parameterized test builds
// on the same fixture and gets a new UART for each value.
class UartRegistersTest : public ::testing::Test {
 protected:
  machine::Uart8250 uart_{uarttest::kBase};
  uarttest::UartPorts ports_{uart_};
};

TEST_F(UartRegistersTest, ReadingReceiverBufferClearsDataReady) {
  uart_.Receive(0x41);
  ASSERT_TRUE(ports_.Read(UartRegister::kLineStatus) & kLsrDataReady);
  EXPECT_EQ(ports_.Read(UartRegister::kData), 0x41);
  EXPECT_FALSE(ports_.Read(UartRegister::kLineStatus) & kLsrDataReady);
  EXPECT_TRUE(uart_.ReceiverEmpty());
}

// Enabling the transmitter-empty interrupt while the transmitter is idle makes that cause pending
// at once, with no byte sent. Reading the identification clears it only if that read reported it,
// so it outlasts the first read here and is gone after the second.
TEST_F(UartRegistersTest, ReadingIdentificationClearsTransmitterEmptyCauseOnlyWhenReported) {
  ports_.Write(UartRegister::kInterruptEnable, kIerReceivedData | kIerTransmitterEmpty);
  uart_.Receive(0x41);
  // Received data outranks it: this read reports received data and leaves it pending.
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirReceivedData);
  ports_.Read(UartRegister::kData);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirTransmitterEmpty);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirNonePending);
}

// A break counts as a received character with a framing error, so it fills the receiver buffer.
// The next byte adds overrun without removing the break's bits, and the first status read returns
// all three together.
TEST_F(UartRegistersTest, ReadingLineStatusClearsErrorBitsButNotDataReady) {
  uart_.ReceiveBreak();
  uart_.Receive(0x42);  // arrives over the unread break: overrun
  const std::uint8_t first = ports_.Read(UartRegister::kLineStatus);
  EXPECT_EQ(first & kLsrErrors, kLsrBreak | kLsrFramingError | kLsrOverrun);
  const std::uint8_t second = ports_.Read(UartRegister::kLineStatus);
  EXPECT_EQ(second & kLsrErrors, 0);
  EXPECT_TRUE(second & kLsrDataReady);
}

// RI stays off and so has no delta bit; the other three inputs go from off to on.
TEST_F(UartRegistersTest, ReadingModemStatusClearsDeltasButNotLevels) {
  uart_.SetModemInputs(/*cts=*/true, /*dsr=*/true, /*ri=*/false, /*dcd=*/true);
  EXPECT_EQ(ports_.Read(UartRegister::kModemStatus),
            kMsrCts | kMsrDsr | kMsrDcd | kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd);
  EXPECT_EQ(ports_.Read(UartRegister::kModemStatus), kMsrCts | kMsrDsr | kMsrDcd);
}

TEST_F(UartRegistersTest, IdentificationReportsCausesByPriority) {
  ports_.Write(UartRegister::kInterruptEnable,
               kIerReceivedData | kIerTransmitterEmpty | kIerLineStatus | kIerModemStatus);
  uart_.SetModemInputs(true, false, false, false);
  // One break raises two causes, line status and received data, which need separate reads to
  // clear.
  uart_.ReceiveBreak();
  // Each read below clears the cause just reported, uncovering the next.
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirLineStatus);
  ports_.Read(UartRegister::kLineStatus);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirReceivedData);
  ports_.Read(UartRegister::kData);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirTransmitterEmpty);
  // No other register is read before this one, because the previous identification read itself
  // cleared the transmitter-empty cause.
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirModemStatus);
  ports_.Read(UartRegister::kModemStatus);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirNonePending);
}

TEST_F(UartRegistersTest, CauseNotEnabledIsNotReported) {
  ports_.Write(UartRegister::kInterruptEnable, kIerTransmitterEmpty);
  // Left pending, this enabled cause would be reported at the end and hide what the test is about.
  ports_.Read(UartRegister::kInterruptId);  // takes the transmitter-empty cause
  uart_.Receive(0x41);
  uart_.ReceiveBreak();
  uart_.SetModemInputs(true, true, true, true);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptId), kIirNonePending);
}

struct IerCase {
  std::uint8_t written;
  std::uint8_t read;
};

class UartIerReadBackTest : public UartRegistersTest, public ::testing::WithParamInterface<IerCase> {};

// The high four bits are dropped, so 0xF3 reads back as 0x03.
TEST_P(UartIerReadBackTest, InterruptEnableReadsBackLowFourBits) {
  ports_.Write(UartRegister::kInterruptEnable, GetParam().written);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptEnable), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(Values, UartIerReadBackTest,
                         ::testing::Values(IerCase{0x00, 0x00}, IerCase{0x05, 0x05}, IerCase{0x0F, 0x0F},
                                           IerCase{0xF3, 0x03}, IerCase{0xFF, 0x0F}));

// The divisor bytes share their offsets with the data and interrupt-enable registers but must not
// disturb them. Writing 0x34 and 0x12 gives divisor 0x1234, and once the latch is closed the old
// interrupt enable and the waiting byte 0x41 are still there.
TEST_F(UartRegistersTest, DivisorLatchAccessTurnsOffsetsZeroAndOneIntoDivisor) {
  ports_.Write(UartRegister::kInterruptEnable, kIerReceivedData);
  uart_.Receive(0x41);
  ports_.Write(UartRegister::kLineControl, kLcrDlab | machine::Uart8250::kStartLineControl);
  ports_.Write(UartRegister::kData, 0x34);
  ports_.Write(UartRegister::kInterruptEnable, 0x12);
  EXPECT_EQ(ports_.Read(UartRegister::kData), 0x34);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptEnable), 0x12);
  EXPECT_FALSE(uart_.ReceiverEmpty());  // the received byte was not taken
  ports_.Write(UartRegister::kLineControl, machine::Uart8250::kStartLineControl);
  EXPECT_EQ(uart_.line_settings().divisor, 0x1234);
  EXPECT_EQ(ports_.Read(UartRegister::kInterruptEnable), kIerReceivedData);
  EXPECT_EQ(ports_.Read(UartRegister::kData), 0x41);
}

}  // namespace
