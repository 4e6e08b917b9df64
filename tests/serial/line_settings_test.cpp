// ComSetSpeed, ComSetFraming and ComRaiseDtr on the 8250 model: the bytes
// they put in the divisor latch, line control and modem control, and the
// masked regions around them.

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "tests/serial/serial_fixture.h"

namespace serialtest {
namespace {

using namespace machine::uart_bits;

// Calls the line-setting routines and checks either the exact sequence of port accesses in the
// tap's log or the registers and settings the UART model ends up with. SetUp installs port 1 and
// clears the log, and Poke plants a starting register value without adding to it, so the log holds
// just what the routine did. The tests on the plain fixtures cover a port that is not installed:
// ComSetFraming works on whichever port was last named to Install, even if that failed or was
// undone, while ComSetSpeed and ComRaiseDtr need a current installation.
class LineSettingsTest : public ModelSerialTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Install(1), ComOk);
    tap_.ClearLog();
  }
};

struct SpeedCase {
  std::uint16_t speed;
  std::uint8_t latch_low;
  std::uint8_t latch_high;
};

class SpeedTest : public LineSettingsTest, public ::testing::WithParamInterface<SpeedCase> {};

// DLAB must be set first, because with it clear the latch addresses reach the data and interrupt
// enable registers. The whole sequence is masked since an interrupt handler running while DLAB is
// set would read the latch in place of a received byte.
TEST_P(SpeedTest, WritesDivisorLatchWithDlabSetOnlyInsideOneMaskedRegion) {
  const SpeedCase& c = GetParam();
  constexpr std::uint8_t kBefore = 0x03;
  ComSetSpeed(c.speed);
  const std::vector<PortAccess> expected = {
      In(kLcr, kBefore, kMasked),        Out(kLcr, kBefore | kLcrDlab, kMasked),
      Out(kDll, c.latch_low, kMasked),   Out(kDlm, c.latch_high, kMasked),
      In(kLcr, kBefore | kLcrDlab, kMasked), Out(kLcr, kBefore, kMasked),
  };
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_EQ(uart_.line_settings().divisor, c.latch_low | c.latch_high << 8);
  EXPECT_FALSE(machine_.cpu.InterruptsDisabledHere());
}

// The divisor is 115200 / speed, rounded down: 300 gives 384, or 0x0180, and 57601 gives 1 where
// 57600 gives 2. Speeds 0 and 1 are treated as 2, giving 57600, or 0xE100; a divisor of 115200
// would not fit in the 16-bit latch.
INSTANTIATE_TEST_SUITE_P(Speeds, SpeedTest,
                         ::testing::Values(SpeedCase{0, 0x00, 0xE1}, SpeedCase{1, 0x00, 0xE1}, SpeedCase{2, 0x00, 0xE1},
                                           SpeedCase{300, 0x80, 0x01}, SpeedCase{19200, 0x06, 0x00},
                                           SpeedCase{57600, 0x02, 0x00}, SpeedCase{57601, 0x01, 0x00},
                                           SpeedCase{65535, 0x01, 0x00}));

struct LineControlAround {
  std::uint8_t before;
  std::uint8_t after;
};

class SpeedKeepsLineControlTest : public LineSettingsTest,
                                  public ::testing::WithParamInterface<LineControlAround> {};

// 0x5A has the break bit set and must come back whole. 0x83 starts with DLAB already set, and
// restoring it as found would leave the latch open, so 0x03 is expected.
TEST_P(SpeedKeepsLineControlTest, LineControlAfterwardsIsAsBeforeWithDlabClear) {
  Poke(kLcr, GetParam().before);
  ComSetSpeed(19200);
  EXPECT_EQ(Peek(kLcr), GetParam().after);
  EXPECT_EQ(uart_.line_settings().divisor, 6);
}

INSTANTIATE_TEST_SUITE_P(Values, SpeedKeepsLineControlTest,
                         ::testing::Values(LineControlAround{0x03, 0x03}, LineControlAround{0x5A, 0x5A},
                                           LineControlAround{0x83, 0x03}));

TEST_F(LineSettingsTest, HostLineHearsTheNewSpeedOnlyOnceTheLatchIsClosed) {
  ComSetSpeed(19200);
  // The latch is written in two halves; a report after the first would announce a divisor mixed
  // from the new low byte and the old high byte.
  ASSERT_EQ(line_.settings_told.size(), 1u);
  EXPECT_EQ(line_.settings_told.front().bit_rate(), 19200u);
}

struct FramingCase {
  std::uint8_t framing;
  std::uint8_t stop_bits;
  std::uint8_t bits;  // line control bits 0-5
};

class FramingTest : public LineSettingsTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, SetsLineControlFromTableAndStopBits) {
  const FramingCase& c = GetParam();
  // Starting from zero, any bit in the written value comes from the routine itself.
  Poke(kLcr, 0x00);
  ComSetFraming(c.framing, c.stop_bits);
  const std::vector<PortAccess> expected = {In(kLcr, 0x00, kMasked), Out(kLcr, c.bits, kMasked)};
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_FALSE(machine_.cpu.InterruptsDisabledHere());
}

// Code 0 is 8 data bits without parity; codes 1 to 4 are 7 data bits with even, odd, space and
// mark parity. Two stop bits add 0x04, so code 1 goes from 0x1A to 0x1E.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    ::testing::Values(FramingCase{0, 1, 0x03}, FramingCase{1, 2, 0x1E}, FramingCase{4, 1, 0x2A},
                      FramingCase{0, 2, 0x07}, FramingCase{1, 1, 0x1A}, FramingCase{2, 1, 0x0A},
                      FramingCase{3, 1, 0x3A}, FramingCase{3, 2, 0x3E},
                      // only 2 means two stop bits
                      FramingCase{0, 0, 0x03}, FramingCase{0, 3, 0x03}, FramingCase{1, 255, 0x1A}));

struct FramingOver {
  std::uint8_t before;
  std::uint8_t framing;
  std::uint8_t stop_bits;
  std::uint8_t after;
};

class FramingKeepsTest : public LineSettingsTest, public ::testing::WithParamInterface<FramingOver> {};

// For codes 0 to 4 only the break bit, 0x40, survives: 0xFF with code 4 gives 0x40 | 0x2A = 0x6A.
// For higher codes just DLAB and the stop bit change: 0x9E loses 0x80 and then 0x04, leaving 0x1A.
TEST_P(FramingKeepsTest, KeepsBreakAndClearsDlab) {
  Poke(kLcr, GetParam().before);
  ComSetFraming(GetParam().framing, GetParam().stop_bits);
  EXPECT_EQ(Peek(kLcr), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Values, FramingKeepsTest,
                         ::testing::Values(FramingOver{0xC0, 0, 1, 0x43}, FramingOver{0x80, 0, 1, 0x03},
                                           FramingOver{0x40, 2, 2, 0x4E}, FramingOver{0xFF, 4, 1, 0x6A},
                                           FramingOver{0x7F, 0, 1, 0x43}));

// A code above 4 has no table entry: word length and parity stay as they were.
INSTANTIATE_TEST_SUITE_P(CodesAbove4, FramingKeepsTest,
                         ::testing::Values(FramingOver{0x5B, 5, 2, 0x5F}, FramingOver{0x9E, 200, 1, 0x1A},
                                           FramingOver{0x07, 255, 1, 0x03}, FramingOver{0x03, 5, 2, 0x07}));

// Removal keeps the port's address, so the framing still reaches the register: 0x1A for code 1
// plus 0x04 for two stop bits.
TEST_F(ModelSerialTest, FramingAfterRemovalActsOnTheLastInstalledPort) {
  ASSERT_EQ(Install(1), ComOk);
  ComRemove();
  ComSetFraming(1, 2);
  EXPECT_EQ(Peek(kLcr), 0x1E);
}

TEST_F(SerialTest, FramingAfterFailedInstallActsOnTheTestedPort) {
  constexpr IoPort kBase2 = 0x2F8;
  constexpr IoPort kLcr2 = At(kBase2, UartRegister::kLineControl);
  // An empty slot reads FFh, which makes the installation fail after the port has been noted. The
  // framing then keeps break from that FFh: 0x40 | 0x03 = 0x43.
  tap_.Float(kBase2, At(kBase2, UartRegister::kScratch));
  ASSERT_EQ(Install(2), ComNoHardware);
  tap_.ClearLog();
  ComSetFraming(0, 1);
  const std::vector<PortAccess> expected = {In(kLcr2, 0xFF, kMasked), Out(kLcr2, 0x43, kMasked)};
  EXPECT_EQ(tap_.log(), expected);
}

TEST_F(SerialTest, FramingBeforeAnyPortWasNamedTouchesNoPort) {
  ComSetFraming(0, 1);
  EXPECT_TRUE(tap_.log().empty());
}

struct DtrCase {
  std::uint8_t before;
  std::uint8_t after;
};

class RaiseDtrTest : public LineSettingsTest, public ::testing::WithParamInterface<DtrCase> {};

// DTR is bit 0 and the other bits must survive, as in 0x1E to 0x1F. The write happens even when
// DTR is already up.
TEST_P(RaiseDtrTest, SetsDtrOnlyInsideAMaskedRegion) {
  Poke(kMcr, GetParam().before);
  ComRaiseDtr();
  const std::vector<PortAccess> expected = {In(kMcr, GetParam().before, kMasked),
                                            Out(kMcr, GetParam().after, kMasked)};
  EXPECT_EQ(tap_.log(), expected);
  EXPECT_FALSE(machine_.cpu.InterruptsDisabledHere());
}

INSTANTIATE_TEST_SUITE_P(Values, RaiseDtrTest,
                         ::testing::Values(DtrCase{0x0A, 0x0B}, DtrCase{0x0B, 0x0B}, DtrCase{0x1E, 0x1F}));

enum class When { kBeforeInstallation, kAfterRemoval };
enum class Operation { kSetSpeed, kRaiseDtr };

class NotInstalledTest : public ModelSerialTest,
                         public ::testing::WithParamInterface<std::tuple<When, Operation>> {};

TEST_P(NotInstalledTest, SpeedAndDtrTouchNoPort) {
  const auto [when, operation] = GetParam();
  if (when == When::kAfterRemoval) {
    ASSERT_EQ(Install(1), ComOk);
    ComRemove();
    // Installing and removing touch ports themselves, so their accesses are dropped before the
    // call under test.
    tap_.ClearLog();
  }
  if (operation == Operation::kSetSpeed) {
    ComSetSpeed(19200);
  } else {
    ComRaiseDtr();
  }
  EXPECT_TRUE(tap_.log().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NotInstalledTest,
                         ::testing::Combine(::testing::Values(When::kBeforeInstallation, When::kAfterRemoval),
                                            ::testing::Values(Operation::kSetSpeed, Operation::kRaiseDtr)));

}  // namespace
}  // namespace serialtest
