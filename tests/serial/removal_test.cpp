// ComRemove: what it puts back, what it leaves, and when it does nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "serial/com_interrupt.h"
#include "tests/serial/serial_fixture.h"

namespace serialtest {
namespace {

using namespace machine::uart_bits;

// Handlers a vector held before the driver's; their bodies differ so that
// each has an address of its own.
int previous_calls = 0;
int other_calls = 0;
void PreviousHandler() { ++previous_calls; }
void OtherHandler() { other_calls += 2; }

// The registers and the vector get their values before Install, which is when the driver saves
// them. Speed and framing are changed afterwards and must outlive the removal.
TEST_F(ModelSerialTest, RemovalRestoresModemControlInterruptEnableAndVectorButNotLineSettings) {
  Poke(kMcr, kMcrDtr);
  Poke(kIer, kIerReceivedData | kIerLineStatus);
  machine_.cpu.SetVector(kVector, PreviousHandler);
  ASSERT_EQ(Install(1), ComOk);
  ComSetSpeed(300);
  ComSetFraming(1, 2);

  ComRemove();

  EXPECT_FALSE(ComInstalled);
  EXPECT_EQ(Peek(kMcr), kMcrDtr);
  EXPECT_EQ(Peek(kIer), kIerReceivedData | kIerLineStatus);
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &PreviousHandler);
  EXPECT_EQ(Peek(kLcr), 0x1E);  // 7 data bits, even parity, 2 stop bits
  // 115200 / 300 = 384, the divisor set while the driver was installed.
  EXPECT_EQ(uart_.line_settings().divisor, 384);
}

TEST_F(SerialTest, RemovalWritesSavedRegistersThenMaskBitInsideMaskedRegion) {
  tap_.Set(kIer, 0x05);
  tap_.Set(kMcr, 0x01);
  tap_.Set(kPicMask, 0xB8);
  ASSERT_EQ(Install(1), ComOk);
  tap_.ClearLog();

  ComRemove();

  // The saved registers are written back whole with interrupts open. The 8259 mask is shared with
  // other devices, so it is read, changed in one bit and written under the mask: installation had
  // cleared bit 4, turning 0xB8 into 0xA8, and removal sets it again.
  const std::vector<PortAccess> expected = {
      Out(kMcr, 0x01, kOpen),
      Out(kIer, 0x05, kOpen),
      In(kPicMask, 0xA8, kMasked),
      Out(kPicMask, 0xB8, kMasked),
  };
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_FALSE(machine_.cpu.InterruptsDisabledHere());
}

struct MaskAcrossRemoval {
  std::uint16_t port;
  std::uint8_t at_install;
  std::uint8_t changed_meanwhile;
  std::uint8_t after_removal;
};

class MaskRestoreTest : public SerialTest, public ::testing::WithParamInterface<MaskAcrossRemoval> {};

// Port 1 owns mask bit 4, ports 2 and 4 bit 3. Saved 0xFF and current 0x01 give 0x11: bit 4 from
// the saved value, the rest from the current one. Restoring the whole saved byte would undo
// changes made by others since.
TEST_P(MaskRestoreTest, PortsBitReturnsAsSavedOtherBitsKeepTheirNewValues) {
  const MaskAcrossRemoval& c = GetParam();
  tap_.Set(kPicMask, c.at_install);
  ASSERT_EQ(Install(c.port), ComOk);
  tap_.Set(kPicMask, c.changed_meanwhile);
  ComRemove();
  EXPECT_EQ(tap_.Register(kPicMask), c.after_removal);
}

INSTANTIATE_TEST_SUITE_P(Values, MaskRestoreTest,
                         ::testing::Values(MaskAcrossRemoval{1, 0xFF, 0x01, 0x11}, MaskAcrossRemoval{1, 0x00, 0xFF, 0xEF},
                                           MaskAcrossRemoval{1, 0xB8, 0xA8, 0xB8}, MaskAcrossRemoval{2, 0x08, 0xF0, 0xF8},
                                           MaskAcrossRemoval{4, 0x00, 0x0F, 0x07}));

TEST_F(SerialTest, RemovalWithoutInstallationDoesNothing) {
  machine_.cpu.SetVector(kVector, PreviousHandler);
  ComRemove();
  EXPECT_TRUE(tap_.log().empty());
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &PreviousHandler);
}

TEST_F(SerialTest, SecondRemovalDoesNothing) {
  ASSERT_EQ(Install(1), ComOk);
  ComRemove();
  tap_.ClearLog();
  // Another handler takes the vector after the first removal; restoring the saved vector a second
  // time would throw it out.
  machine_.cpu.SetVector(kVector, OtherHandler);
  ComRemove();
  EXPECT_TRUE(tap_.log().empty());
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &OtherHandler);
}

// The values differ from those at the first installation, so a second Install that kept the old
// saved state would restore the wrong registers and vector.
TEST_F(ModelSerialTest, InstallAfterRemovalSavesStateAnew) {
  ASSERT_EQ(Install(1), ComOk);
  ComRemove();
  Poke(kMcr, kMcrDtr);
  Poke(kIer, kIerLineStatus);
  machine_.cpu.SetVector(kVector, OtherHandler);

  ASSERT_EQ(Install(1), ComOk);
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &ComInterrupt);
  ComRemove();

  EXPECT_EQ(Peek(kMcr), kMcrDtr);
  EXPECT_EQ(Peek(kIer), kIerLineStatus);
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &OtherHandler);
}

TEST_F(ModelSerialTest, BytesWaitingAtRemovalAreNotDeliveredAndNextInstallEmptiesQueue) {
  ASSERT_EQ(Install(1), ComOk);
  Arrive({0x31, 0x32, 0x33});
  ComRemove();

  // Zero here comes from the driver being removed, not from an empty queue: the three bytes are
  // still counted and ComRxOut has not moved.
  EXPECT_EQ(ComReadChar(), 0);
  EXPECT_EQ(ComRxCount, 3);
  EXPECT_EQ(ComRxOut, 1);

  ASSERT_EQ(Install(1), ComOk);
  EXPECT_EQ(ComRxCount, 0);
  // Getting 0x39 rather than the old 0x31 shows that the queue's positions were reset along with
  // its count.
  Arrive({0x39});
  EXPECT_EQ(ComReadChar(), 0x39);
}

}  // namespace
}  // namespace serialtest
