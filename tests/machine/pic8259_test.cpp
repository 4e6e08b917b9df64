/*
 * Drives the interrupt controller through its ports and request lines, and checks which vector it
 * offers, when it offers none, and what its registers hold. A raised line becomes a request,
 * Acknowledge turns the request into a vector and puts the line in service, and an end of
 * interrupt takes it out again. A lower line number means a higher priority. The last test reaches
 * the same ports through a whole machine's bus.
 */
#include "machine/pic8259.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "machine/machine.h"

namespace {

using machine::Pic8259;

constexpr std::uint8_t kAllUnmasked = 0x00;
constexpr std::uint8_t kAllMasked = 0xFF;
constexpr std::uint8_t kVectorBase = Pic8259::kDefaultVectorBase;

constexpr std::uint8_t Bit(int line) { return static_cast<std::uint8_t>(1u << line); }
constexpr std::uint8_t VectorOf(int line) { return static_cast<std::uint8_t>(kVectorBase + line); }

// A controller on its own, driven through its two ports; nothing delivers its
// requests, so the test plays the processor's acknowledge.
class PicTest : public ::testing::Test {
 protected:
  void SetMask(std::uint8_t mask) { pic_.WritePort(Pic8259::kMaskPort, mask); }
  void EndOfInterrupt() { pic_.WritePort(Pic8259::kCommandPort, Pic8259::kNonSpecificEoi); }
  void Raise(int line) { pic_.SetRequestLine(line, true); }
  void Drop(int line) { pic_.SetRequestLine(line, false); }
  // Rises and falls with no acknowledge between, so the request has no line behind it any more.
  void Pulse(int line) {
    Raise(line);
    Drop(line);
  }

  Pic8259 pic_;
};

TEST_F(PicTest, MaskRegisterReadsBackAtItsPort) {
  SetMask(0x5A);
  EXPECT_EQ(pic_.ReadPort(Pic8259::kMaskPort), 0x5A);
}

TEST_F(PicTest, MaskedRequestWaitsUntilItsLineIsUnmasked) {
  SetMask(kAllMasked);
  Raise(4);
  EXPECT_FALSE(pic_.OutputActive());
  EXPECT_EQ(pic_.Acknowledge(), std::nullopt);
  EXPECT_EQ(pic_.requests(), Bit(4));
  SetMask(static_cast<std::uint8_t>(kAllMasked & ~Bit(4)));
  EXPECT_TRUE(pic_.OutputActive());
  EXPECT_EQ(pic_.Acknowledge(), VectorOf(4));
}

TEST_F(PicTest, LowerLineNumberIsAcknowledgedFirst) {
  SetMask(kAllUnmasked);
  Raise(5);
  Raise(3);
  EXPECT_EQ(pic_.Acknowledge(), VectorOf(3));
  EndOfInterrupt();
  EXPECT_EQ(pic_.Acknowledge(), VectorOf(5));
}

TEST_F(PicTest, LineInServiceHoldsBackItselfAndLowerLinesButNotHigher) {
  SetMask(kAllUnmasked);
  Raise(3);
  ASSERT_EQ(pic_.Acknowledge(), VectorOf(3));
  // The line must fall and rise again to leave a new request; held high it would leave none, and
  // the empty acknowledge below would not show that service holds it back.
  Drop(3);
  Raise(3);  // a fresh request of the line in service
  Raise(5);
  EXPECT_FALSE(pic_.OutputActive());
  EXPECT_EQ(pic_.Acknowledge(), std::nullopt);
  Raise(1);
  EXPECT_EQ(pic_.Acknowledge(), VectorOf(1));
}

TEST_F(PicTest, NonSpecificEndOfInterruptEndsHighestInService) {
  SetMask(kAllUnmasked);
  Raise(3);
  ASSERT_EQ(pic_.Acknowledge(), VectorOf(3));
  Raise(1);
  ASSERT_EQ(pic_.Acknowledge(), VectorOf(1));
  ASSERT_EQ(pic_.in_service(), Bit(1) | Bit(3));
  EndOfInterrupt();
  EXPECT_EQ(pic_.in_service(), Bit(3));
  EndOfInterrupt();
  EXPECT_EQ(pic_.in_service(), 0);
  EXPECT_EQ(pic_.end_of_interrupt_count(), 2u);
}

TEST_F(PicTest, LineHeldHighRaisesOneRequest) {
  SetMask(kAllUnmasked);
  Raise(4);
  ASSERT_EQ(pic_.Acknowledge(), VectorOf(4));
  EndOfInterrupt();
  Raise(4);  // still high: no new edge
  EXPECT_EQ(pic_.requests(), 0);
  EXPECT_EQ(pic_.Acknowledge(), std::nullopt);
  Drop(4);
  Raise(4);
  EXPECT_EQ(pic_.Acknowledge(), VectorOf(4));
}

TEST_F(PicTest, RequestIsWithdrawnWhenLineDropsBeforeAcknowledge) {
  SetMask(kAllUnmasked);
  Pulse(4);
  EXPECT_EQ(pic_.requests(), 0);
  EXPECT_FALSE(pic_.OutputActive());
  EXPECT_EQ(pic_.Acknowledge(), std::nullopt);
}

// The board: the system's code reaches the controller only through the bus.
TEST(PicOnBoardTest, MachineBusReachesMaskAndCommandPorts) {
  machine::Machine board;
  board.bus.Out(Pic8259::kMaskPort, 0x5A);
  EXPECT_EQ(board.pic.mask(), 0x5A);
  EXPECT_EQ(board.bus.In(Pic8259::kMaskPort), 0x5A);
  // Nothing is in service at this point; the command is counted all the same, which shows that it
  // arrived.
  board.bus.Out(Pic8259::kCommandPort, Pic8259::kNonSpecificEoi);
  EXPECT_EQ(board.pic.end_of_interrupt_count(), 1u);
}

}  // namespace
