// The receive queue, filled through the 8250 and 8259 models and taken
// with ComReadChar; and the transmit queue's reset.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace serialtest {
namespace {

using namespace machine::uart_bits;

std::vector<std::uint8_t> Sequence(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

class ReceiveQueueTest : public ModelSerialTest {
 protected:
  void SetUp() override { ASSERT_EQ(Install(1), ComOk); }

  std::vector<std::uint8_t> Take(std::size_t count) {
    std::vector<std::uint8_t> taken;
    for (std::size_t i = 0; i < count; ++i) taken.push_back(ComReadChar());
    return taken;
  }
};

TEST_F(ReceiveQueueTest, KeepsFirst128BytesInOrderAndDropsTheRest) {
  const std::vector<std::uint8_t> bytes = Sequence(130, 1);
  Arrive(bytes);

  EXPECT_EQ(ComRxCount, 128);
  EXPECT_TRUE(uart_.ReceiverEmpty());  // the dropped bytes were still read
  EXPECT_EQ(Take(128), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 128));
  EXPECT_EQ(ComReadChar(), 0);
  EXPECT_EQ(ComRxCount, 0);
}

TEST_F(ReceiveQueueTest, KeepsOrderAcrossTheWrapFromSlot128ToSlot1) {
  Arrive(Sequence(100, 0));
  ASSERT_EQ(Take(100), Sequence(100, 0));
  const std::vector<std::uint8_t> across = Sequence(60, 0x80);

  Arrive(across);
  EXPECT_EQ(ComRxIn, 33);  // 28 bytes into slots 101-128, 32 into 1-32
  EXPECT_EQ(Take(60), across);
  EXPECT_EQ(ComRxOut, 33);
  EXPECT_EQ(ComReadChar(), 0);
}

TEST_F(ReceiveQueueTest, EmptyQueueGivesZeroAndChangesNothing) {
  EXPECT_EQ(ComReadChar(), 0);
  EXPECT_EQ(ComRxOut, 1);
  EXPECT_EQ(ComRxCount, 0);
}

TEST_F(ReceiveQueueTest, ZeroByteIsQueuedAndCounted) {
  Arrive({0x00, 0x41});
  EXPECT_EQ(ComRxCount, 2);
  EXPECT_EQ(ComReadChar(), 0x00);
  EXPECT_EQ(ComRxCount, 1);
  EXPECT_EQ(ComReadChar(), 0x41);
}

TEST_F(ReceiveQueueTest, ClearRxDropsWaitingBytesAndNextByteGoesToSlot1) {
  Arrive(Sequence(5, 0x31));
  ComClearRx();
  EXPECT_EQ(ComReadChar(), 0);
  EXPECT_EQ(ComReadChar(), 0);
  Arrive({0x77});
  EXPECT_EQ(ComRxBuffer[0], 0x77);
  EXPECT_EQ(ComReadChar(), 0x77);
}

// A byte whose interrupt comes while the program holds the flag is taken at
// the enable that ends the region: the tests hold the flag themselves so that
// the byte arrives "during" the operation.

TEST_F(ReceiveQueueTest, ByteArrivingDuringATakeGetsTheSlotTheTakeFreed) {
  Arrive(Sequence(128, 1));
  machine_.cpu.DisableInterrupts();
  Arrive({0xEE});
  ASSERT_FALSE(uart_.ReceiverEmpty());

  EXPECT_EQ(ComReadChar(), 1);

  // Taken after the take (the queue had room) and before ComReadChar returned.
  EXPECT_FALSE(machine_.cpu.InterruptsDisabledHere());
  EXPECT_TRUE(uart_.ReceiverEmpty());
  EXPECT_EQ(ComRxCount, 128);
  std::vector<std::uint8_t> expected = Sequence(127, 2);
  expected.push_back(0xEE);
  EXPECT_EQ(Take(128), expected);
}

TEST_F(ReceiveQueueTest, ByteArrivingDuringClearRxLandsInSlot1) {
  Arrive(Sequence(3, 0x31));
  machine_.cpu.DisableInterrupts();
  Arrive({0x55});

  ComClearRx();

  EXPECT_FALSE(machine_.cpu.InterruptsDisabledHere());
  EXPECT_EQ(ComRxCount, 1);
  EXPECT_EQ(ComRxBuffer[0], 0x55);
  EXPECT_EQ(ComRxIn, 2);
  EXPECT_EQ(ComReadChar(), 0x55);
}

TEST_F(ReceiveQueueTest, TransmitterEmptyDuringClearTxFindsTheQueueEmpty) {
  ComTxBuffer[0] = 0xA1;
  ComTxOut = 1;
  ComTxCount = 1;
  machine_.cpu.DisableInterrupts();
  Poke(kIer, kIerReceivedData | kIerTransmitterEmpty);  // the holding register is empty: the cause is up

  ComClearTx();

  EXPECT_FALSE(machine_.cpu.InterruptsDisabledHere());
  EXPECT_TRUE(line_.sent.empty());
  EXPECT_EQ(Peek(kIer), kIerReceivedData);  // the handler ran and stopped the cause
  EXPECT_EQ(ComTxCount, 0);
  EXPECT_EQ(ComTxIn, 1);
  EXPECT_EQ(ComTxOut, 1);
}

TEST_F(SerialTest, ReadCharBeforeInstallationGivesZeroAndChangesNothing) {
  EXPECT_EQ(ComReadChar(), 0);
  EXPECT_EQ(ComRxOut, 0);
  EXPECT_TRUE(tap_.log().empty());
}

}  // namespace
}  // namespace serialtest
