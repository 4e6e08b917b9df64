// ComInterrupt at the register level: a scripted UART behind the tap tells
// the routine what is pending, and the tap shows what it touched.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace serialtest {
namespace {

using namespace machine::uart_bits;

// Feeds the interrupt routine scripted register values and checks which ports it touches, in what
// order and whether interrupts are masked. A test queues identification values for kIir, raises
// one interrupt and compares the tap's log, or the part that matters, with the expected accesses.
// The scripts end in a value with bit 0 set, on which the routine leaves its loop and writes the
// end of interrupt. SetUp clears the log after installing, so that installation accesses stay out
// of the comparison. The transmit cases also depend on the queue globals, which are empty after
// installation unless QueueForSending fills them.
class InterruptServiceTest : public SerialTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Install(1), ComOk);
    tap_.ClearLog();
  }

  // Bytes waiting to be sent, from slot first on.
  static void QueueForSending(std::int16_t first, const std::vector<std::uint8_t>& bytes) {
    // Slots count from 1 and the array from 0, so first must lie in 1..ComTxSlots. More than
    // ComTxSlots bytes would overwrite the earliest ones.
    std::int16_t slot = first;
    for (std::uint8_t b : bytes) {
      ComTxBuffer[slot - 1] = b;
      // Taking the remainder before adding 1 keeps the slot in range: with 16 slots, 15 leads to
      // 16 and 16 leads to 1.
      slot = static_cast<std::int16_t>(slot % ComTxSlots + 1);
    }
    ComTxOut = first;
    ComTxCount = static_cast<std::int16_t>(bytes.size());
  }

  // Every other bit is set, so a routine that tested the wrong line status bit would send a byte
  // and fail the test.
  static constexpr std::uint8_t kHoldingRegisterFull = 0xFF & ~kLsrThrEmpty;
};

class NothingPendingTest : public InterruptServiceTest, public ::testing::WithParamInterface<std::uint8_t> {};

// Bit 0 set means nothing is pending. Reading a data or status register anyway could lose a byte
// or a status change, but the 8259 still needs its end of interrupt.
TEST_P(NothingPendingTest, OnlyTheEndOfInterruptFollows) {
  tap_.Script(kIir, {GetParam()});
  RaiseInterrupt();
  const std::vector<PortAccess> expected = {In(kIir, GetParam(), kMasked), Out(kPicCommand, kEoi, kMasked)};
  EXPECT_EQ(tap_.log(), expected);
}

// 01h on the 8250; C1h from a FIFO UART left in FIFO mode.
INSTANTIATE_TEST_SUITE_P(Values, NothingPendingTest, ::testing::Values(0x01, 0xC1));

TEST_F(InterruptServiceTest, ByteArrivingDuringTheLoopIsTakenInTheSameEntry) {
  // The second received-data answer stands for a byte that came in while the first was handled;
  // reading kIir again finds it without another interrupt.
  tap_.Script(kIir, {kIirReceivedData, kIirReceivedData, kIirNonePending});
  tap_.Script(kRbr, {0x41, 0x42});

  RaiseInterrupt();

  const std::vector<PortAccess> expected = {
      In(kIir, kIirReceivedData, kMasked), In(kRbr, 0x41, kMasked),
      In(kIir, kIirReceivedData, kMasked), In(kRbr, 0x42, kMasked),
      In(kIir, kIirNonePending, kMasked),  Out(kPicCommand, kEoi, kMasked),
  };
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_EQ(TakeAll(), (std::vector<std::uint8_t>{0x41, 0x42}));
}

struct StatusCause {
  std::uint8_t identification;
  IoPort register_read;
};

class StatusCauseTest : public InterruptServiceTest, public ::testing::WithParamInterface<StatusCause> {};

TEST_P(StatusCauseTest, ReadsItsStatusRegisterAndNothingElse) {
  tap_.Script(kIir, {GetParam().identification, kIirNonePending});
  // On an 8250, reading this register is what clears the cause. The value read must not end up in
  // the receive queue, hence the check of ComRxCount.
  tap_.Set(GetParam().register_read, 0x5A);
  RaiseInterrupt();
  const std::vector<PortAccess> expected = {
      In(kIir, GetParam().identification, kMasked),
      In(GetParam().register_read, 0x5A, kMasked),
      In(kIir, kIirNonePending, kMasked),
      Out(kPicCommand, kEoi, kMasked),
  };
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_EQ(ComRxCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Causes, StatusCauseTest,
                         ::testing::Values(StatusCause{kIirModemStatus, kMsr}, StatusCause{kIirLineStatus, kLsr}));

TEST_F(InterruptServiceTest, EveryPendingCauseIsHandledBeforeOneEndOfInterrupt) {
  tap_.Script(kIir, {kIirLineStatus, kIirReceivedData, kIirTransmitterEmpty, kIirModemStatus, kIirNonePending});
  tap_.Script(kRbr, {0x41});
  RaiseInterrupt();
  EXPECT_EQ(tap_.WritesTo(kPicCommand), (std::vector<PortAccess>{Out(kPicCommand, kEoi, kMasked)}));
  EXPECT_EQ(tap_.log().back(), Out(kPicCommand, kEoi, kMasked));
  EXPECT_EQ(TakeAll(), (std::vector<std::uint8_t>{0x41}));
}

struct IerRewrite {
  std::uint8_t read;
  std::uint8_t written;
};

class TransmitQueueEmptyTest : public InterruptServiceTest, public ::testing::WithParamInterface<IerRewrite> {};

// With nothing queued, the enable bit has to go or the empty transmitter would keep asking. 0x0F
// becomes 0x0D; 0x0D, with the bit already clear, is still written back unchanged.
TEST_P(TransmitQueueEmptyTest, ClearsTransmitterEmptyEnableAndWritesOtherBitsBack) {
  tap_.Script(kIir, {kIirTransmitterEmpty, kIirNonePending});
  tap_.Set(kIer, GetParam().read);
  RaiseInterrupt();
  const std::vector<PortAccess> expected = {
      In(kIir, kIirTransmitterEmpty, kMasked), In(kIer, GetParam().read, kMasked),
      Out(kIer, GetParam().written, kMasked),  In(kIir, kIirNonePending, kMasked),
      Out(kPicCommand, kEoi, kMasked),
  };
  EXPECT_EQ(tap_.log(), expected);
}

INSTANTIATE_TEST_SUITE_P(Values, TransmitQueueEmptyTest,
                         ::testing::Values(IerRewrite{0x0F, 0x0D}, IerRewrite{0x03, 0x01}, IerRewrite{0x0E, 0x0C},
                                           IerRewrite{0x02, 0x00}, IerRewrite{0x0D, 0x0D}));

// The enable register must stay untouched here: clearing the transmitter-empty bit with three
// bytes still queued would leave them without an interrupt to send them.
TEST_F(InterruptServiceTest, HoldingRegisterStillFullSendsNothingAndChangesNothing) {
  QueueForSending(5, {0xA1, 0xA2, 0xA3});
  tap_.Script(kIir, {kIirTransmitterEmpty, kIirNonePending});
  tap_.Script(kLsr, {kHoldingRegisterFull});
  RaiseInterrupt();
  const std::vector<PortAccess> expected = {
      In(kIir, kIirTransmitterEmpty, kMasked),
      In(kLsr, kHoldingRegisterFull, kMasked),
      In(kIir, kIirNonePending, kMasked),
      Out(kPicCommand, kEoi, kMasked),
  };
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_EQ(ComTxOut, 5);
  EXPECT_EQ(ComTxCount, 3);
}

TEST_F(InterruptServiceTest, SendsOneBytePerCauseWrappingFromSlot16ToSlot1) {
  // A1 goes to slot 16, A2 to slot 1 and A3 to slot 2. Two causes send A1 and A2, moving ComTxOut
  // from 16 to 1 to 2 and leaving one byte.
  QueueForSending(16, {0xA1, 0xA2, 0xA3});
  tap_.Script(kIir, {kIirTransmitterEmpty, kIirTransmitterEmpty, kIirNonePending});
  tap_.Script(kLsr, {kLsrThrEmpty, kLsrThrEmpty});
  RaiseInterrupt();
  // The receive buffer and the transmit holding register share an address, so a write to kRbr is a
  // byte sent.
  const std::vector<PortAccess> sent = {Out(kRbr, 0xA1, kMasked), Out(kRbr, 0xA2, kMasked)};
  EXPECT_EQ(tap_.WritesTo(kRbr), sent);
  EXPECT_EQ(ComTxOut, 2);
  EXPECT_EQ(ComTxCount, 1);
}

struct FifoIdentification {
  std::uint8_t identification;
  IoPort register_read;  // the step it is taken as
};

class FifoIdentificationTest : public InterruptServiceTest,
                               public ::testing::WithParamInterface<FifoIdentification> {};

// A FIFO UART sets bits above the cause: only the low three bits decide, so
// a received-data timeout (0Ch) is taken as received data and clears.
TEST_P(FifoIdentificationTest, IsTakenByItsLowThreeBits) {
  tap_.Script(kIir, {GetParam().identification, kIirNonePending});
  RaiseInterrupt();
  // The four accesses are identification, cause register, identification again and end of
  // interrupt. The assertion stops the test before the indexing below could run past a shorter
  // log.
  ASSERT_EQ(tap_.log().size(), 4u);
  EXPECT_EQ(tap_.log()[1].port, GetParam().register_read);
  EXPECT_FALSE(tap_.log()[1].write);
  EXPECT_EQ(tap_.log()[3], Out(kPicCommand, kEoi, kMasked));
}

INSTANTIATE_TEST_SUITE_P(Values, FifoIdentificationTest,
                         ::testing::Values(FifoIdentification{0x0C, kRbr}, FifoIdentification{0xCC, kRbr},
                                           FifoIdentification{0xC4, kRbr}, FifoIdentification{0xC6, kLsr},
                                           FifoIdentification{0xC0, kMsr}));

}  // namespace
}  // namespace serialtest
