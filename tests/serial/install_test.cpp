// ComInstall: the status codes, what each outcome leaves on the machine, and
// where interrupts are masked while the port is taken over.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "serial/com_interrupt.h"
#include "tests/serial/serial_fixture.h"

namespace serialtest {
namespace {

using namespace machine::uart_bits;

class BadPortTest : public SerialTest, public ::testing::WithParamInterface<std::uint16_t> {};

// The number is judged before any address is worked out: ComDataPort is still 0 and the log is
// empty.
TEST_P(BadPortTest, GivesStatus1AndTouchesNoPort) {
  EXPECT_EQ(Install(GetParam()), ComBadPort);
  EXPECT_TRUE(tap_.log().empty());
  EXPECT_FALSE(ComInstalled);
  EXPECT_EQ(ComDataPort, 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, BadPortTest, ::testing::Values(0, 5, 65535));

struct PortRow {
  std::uint16_t port;
  IoPort base;
  std::uint8_t vector;
  std::uint8_t irq_bit;
};

constexpr PortRow kPortRows[] = {
    {1, 0x3F8, 0x0C, 0x10},
    {2, 0x2F8, 0x0B, 0x08},
    {3, 0x3E8, 0x0C, 0x10},
    {4, 0x2E8, 0x0B, 0x08},
};

class NoHardwareTest : public SerialTest, public ::testing::WithParamInterface<PortRow> {};

// An empty slot answers FFh even after 00h was written, and that failed read-back is the whole
// test for hardware. The addresses, vector and line bit are filled in before it, so they stay set
// although nothing is installed.
TEST_P(NoHardwareTest, GivesStatus2LeavingTestedAddressesAndTheZeroWritten) {
  const PortRow& row = GetParam();
  const IoPort ier = At(row.base, UartRegister::kInterruptEnable);
  tap_.Float(row.base, At(row.base, UartRegister::kScratch));  // an empty slot: FFh

  EXPECT_EQ(Install(row.port), ComNoHardware);

  const std::vector<PortAccess> expected = {In(ier, 0xFF, kOpen), Out(ier, 0x00, kOpen), In(ier, 0xFF, kOpen)};
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_FALSE(ComInstalled);
  EXPECT_EQ(ComReadChar(), 0);
  EXPECT_EQ(ComDataPort, row.base);
  EXPECT_EQ(ComIerPort, ier);
  EXPECT_EQ(ComIirPort, At(row.base, UartRegister::kInterruptId));
  EXPECT_EQ(ComLcrPort, At(row.base, UartRegister::kLineControl));
  EXPECT_EQ(ComMcrPort, At(row.base, UartRegister::kModemControl));
  EXPECT_EQ(ComLsrPort, At(row.base, UartRegister::kLineStatus));
  EXPECT_EQ(ComMsrPort, At(row.base, UartRegister::kModemStatus));
  EXPECT_EQ(ComVectorNo, row.vector);
  EXPECT_EQ(ComIrqBit, row.irq_bit);
  // The value of the first read, taken before the zero was written.
  EXPECT_EQ(ComSavedIer, 0xFF);
}

INSTANTIATE_TEST_SUITE_P(PortTable, NoHardwareTest, ::testing::ValuesIn(kPortRows));

class InstalledPortTest : public SerialTest, public ::testing::WithParamInterface<PortRow> {};

TEST_P(InstalledPortTest, PointsPortsVectorAtHandlerAndUnmasksItsLine) {
  const PortRow& row = GetParam();
  constexpr std::uint8_t kAllMasked = 0xFF;
  // With every line masked at the start, the result shows which bit Install clears: for port 1,
  // FFh becomes EFh.
  tap_.Set(kPicMask, kAllMasked);
  EXPECT_EQ(Install(row.port), ComOk);
  EXPECT_TRUE(ComInstalled);
  EXPECT_EQ(machine_.cpu.GetVector(row.vector), &ComInterrupt);
  EXPECT_EQ(tap_.Register(kPicMask), kAllMasked & ~row.irq_bit);
  EXPECT_EQ(tap_.Register(At(row.base, UartRegister::kInterruptEnable)), kIerReceivedData);
}

INSTANTIATE_TEST_SUITE_P(PortTable, InstalledPortTest, ::testing::ValuesIn(kPortRows));

struct ReadBack {
  std::uint8_t found;
  std::uint8_t after_zero;
};

class ReadBackTest : public SerialTest, public ::testing::WithParamInterface<ReadBack> {};

// The script feeds the two reads of the interrupt enable register in turn. Only the second
// decides: a single bit left in it, 01h or 80h, is enough to refuse, even when the first read gave
// 00h. The refusal comes before the interrupt controller's mask is written.
TEST_P(ReadBackTest, InterruptEnableNotReadingBackZeroGivesStatus2) {
  tap_.Script(kIer, {GetParam().found, GetParam().after_zero});
  EXPECT_EQ(Install(1), ComNoHardware);
  EXPECT_FALSE(ComInstalled);
  EXPECT_EQ(ComSavedIer, GetParam().found);
  EXPECT_TRUE(tap_.WritesTo(kPicMask).empty());
}

INSTANTIATE_TEST_SUITE_P(Values, ReadBackTest,
                         ::testing::Values(ReadBack{0x00, 0x01}, ReadBack{0x00, 0x80}, ReadBack{0x0F, 0x0F}));

// Traced for port 1: the mask A8h gets bit 10h and becomes B8h, then loses it again at the end.
// Each read-modify-write runs with interrupts disabled, so no handler can change the register
// between its read and its write. The UART's own interrupt is enabled before the line is unmasked,
// which comes last, when everything else is ready.
TEST_F(SerialTest, InstallTouchesPortsInOrderMaskingOnlyAroundTheReadModifyWrites) {
  tap_.Set(kIer, 0x05);
  tap_.Set(kMcr, 0x01);
  tap_.Set(kPicMask, 0xA8);

  ASSERT_EQ(Install(1), ComOk);

  const std::vector<PortAccess> expected = {
      In(kIer, 0x05, kOpen),         Out(kIer, 0x00, kOpen),        In(kIer, 0x00, kOpen),
      In(kPicMask, 0xA8, kMasked),   Out(kPicMask, 0xB8, kMasked),  // line masked while set up
      Out(kLcr, 0x03, kOpen),        In(kMcr, 0x01, kMasked),       Out(kMcr, 0x0B, kMasked),
      Out(kIer, 0x01, kOpen),        In(kPicMask, 0xB8, kMasked),   Out(kPicMask, 0xA8, kMasked),
  };
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_FALSE(machine_.cpu.InterruptsDisabledHere());
  EXPECT_EQ(ComSavedIer, 0x05);
  EXPECT_EQ(ComSavedMcr, 0x01);
  EXPECT_EQ(ComSavedPicMask, 0xA8);
}

struct MaskReads {
  std::uint16_t port;
  std::uint8_t at_masking;    // read while the line is masked
  std::uint8_t at_unmasking;  // read again at the end, after others changed it
  std::uint8_t written;
};

class MaskBitTest : public SerialTest, public ::testing::WithParamInterface<MaskReads> {};

// The mask is read afresh for unmasking rather than restored from the saved copy, so changes
// others made meanwhile survive. With B8h read first and 7Fh later, 6Fh is written, while
// ComSavedPicMask keeps B8h. A bit already clear stays clear, as with A5h on port 3.
TEST_P(MaskBitTest, UnmaskingClearsOnlyThePortsBitOfWhatItReads) {
  tap_.Script(kPicMask, {GetParam().at_masking, GetParam().at_unmasking});
  ASSERT_EQ(Install(GetParam().port), ComOk);
  EXPECT_EQ(tap_.Register(kPicMask), GetParam().written);
  EXPECT_EQ(ComSavedPicMask, GetParam().at_masking);
}

INSTANTIATE_TEST_SUITE_P(Values, MaskBitTest,
                         ::testing::Values(MaskReads{1, 0xFF, 0xFF, 0xEF}, MaskReads{1, 0xB8, 0x7F, 0x6F},
                                           MaskReads{1, 0x00, 0x10, 0x00}, MaskReads{2, 0xFF, 0xFF, 0xF7},
                                           MaskReads{4, 0x5A, 0x0C, 0x04}, MaskReads{3, 0xA5, 0xA5, 0xA5}));

struct ModemControl {
  std::uint8_t found;
  std::uint8_t installed;
};

class ModemControlTest : public ModelSerialTest, public ::testing::WithParamInterface<ModemControl> {};

// Only bit 01h of the old value is kept and 0Ah is added: 1Fh becomes 0Bh, losing 04h and 10h.
TEST_P(ModemControlTest, KeepsDtrAsFoundAndSetsRtsAndOut2Only) {
  Poke(kMcr, GetParam().found);
  ASSERT_EQ(Install(1), ComOk);
  EXPECT_EQ(Peek(kMcr), GetParam().installed);
  EXPECT_EQ(ComSavedMcr, GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Values, ModemControlTest,
                         ::testing::Values(ModemControl{0x00, 0x0A}, ModemControl{0x01, 0x0B},
                                           ModemControl{0x1F, 0x0B}));

class SecondInstallTest : public ModelSerialTest, public ::testing::WithParamInterface<std::uint16_t> {};

// Ports 0 and 5 also give ComAlreadyInstalled, so the check for an existing installation comes
// before the check of the port number.
TEST_P(SecondInstallTest, GivesStatus3TouchingNothingAndFirstKeepsWorking) {
  ASSERT_EQ(Install(1), ComOk);
  tap_.ClearLog();
  const std::uint8_t mask = machine_.pic.mask();

  EXPECT_EQ(Install(GetParam()), ComAlreadyInstalled);

  EXPECT_TRUE(tap_.log().empty());
  EXPECT_EQ(machine_.pic.mask(), mask);
  EXPECT_EQ(machine_.cpu.GetVector(kVector), &ComInterrupt);
  Arrive({0x41});
  EXPECT_EQ(ComReadChar(), 0x41);
}

INSTANTIATE_TEST_SUITE_P(Ports, SecondInstallTest, ::testing::Values(1, 2, 3, 4, 0, 5));

// The waiting byte raises its interrupt as soon as the UART's enable bit is set, but the masked
// line holds it back until the last step of Install.
TEST_F(ModelSerialTest, ByteWaitingBeforeInstallIsTakenOnceTheLineIsUnmasked) {
  Arrive({0x41});  // the UART holds it; its interrupt is not enabled yet
  ASSERT_EQ(Install(1), ComOk);

  EXPECT_EQ(ComRxCount, 1);
  EXPECT_EQ(ComReadChar(), 0x41);
  // The handler's first look at the UART came after the line was unmasked.
  const std::vector<PortAccess>& log = tap_.log();
  // The mask is written twice, so the loop keeps the last write, the unmasking. For the
  // identification register it keeps the first read, with log.size() standing for none found yet.
  std::size_t unmasking = 0;
  std::size_t first_identification = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].write && log[i].port == kPicMask) unmasking = i;
    if (!log[i].write && log[i].port == kIir && first_identification == log.size()) first_identification = i;
  }
  EXPECT_GT(first_identification, unmasking);
}

}  // namespace
}  // namespace serialtest
