// What the host end of the line hears from the 8250 model.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "machine/uart8250.h"
#include "tests/machine/uart_test_support.h"

namespace {

using machine::LineSettings;
using machine::Parity;
using machine::UartRegister;
using namespace machine::uart_bits;

// Writes to the 8250 model's ports and checks the calls it makes on the line connected to it. The
// fake line appends the arguments of each call to a vector, so a test can check how many calls
// came as well as what they carried. The fixture connects the line before a test makes its first
// port write, so the vectors cover the whole test. Loopback is checked from both sides: the line
// must hear nothing while the UART's own inputs follow its outputs.
class FakeLine final : public machine::SerialLine {
 public:
  void Transmit(std::uint8_t byte) override { sent.push_back(byte); }
  void LineSettingsChanged(const LineSettings& settings) override { settings_told.push_back(settings); }
  void ModemOutputsChanged(bool dtr, bool rts) override { modem_told.emplace_back(dtr, rts); }

  std::vector<std::uint8_t> sent;
  std::vector<LineSettings> settings_told;
  std::vector<std::pair<bool, bool>> modem_told;
};

constexpr std::uint8_t kEightNoneOne = 0x03;
constexpr std::uint8_t kSevenBitWords = 0x02;

class UartHostLineTest : public ::testing::Test {
 protected:
  UartHostLineTest() { uart_.ConnectLine(&line_); }

  // While the divisor latch is open, offsets 0 and 1 take the divisor's low and high bytes: 6 goes
  // out as 0x06 and 0x00. The last write closes the latch, so later data writes transmit again.
  void SetDivisor(std::uint16_t divisor, std::uint8_t line_control) {
    ports_.Write(UartRegister::kLineControl, kLcrDlab | line_control);
    ports_.Write(UartRegister::kData, static_cast<std::uint8_t>(divisor & 0xFF));
    ports_.Write(UartRegister::kInterruptEnable, static_cast<std::uint8_t>(divisor >> 8));
    ports_.Write(UartRegister::kLineControl, line_control);
  }

  // The order matters: the UART is given a pointer to the line and the ports hold a reference to
  // the UART, so each is declared before what refers to it and destroyed after it.
  FakeLine line_;
  machine::Uart8250 uart_{uarttest::kBase};
  uarttest::UartPorts ports_{uart_};
};

// Nothing may be told while the divisor is only half written. Divisor 6 stands for 115200 / 6 =
// 19200 bit/s.
TEST_F(UartHostLineTest, LineSettingsAreToldOnceDivisorLatchIsClosed) {
  ports_.Write(UartRegister::kLineControl, kLcrDlab | kEightNoneOne);
  ports_.Write(UartRegister::kData, 0x06);
  ports_.Write(UartRegister::kInterruptEnable, 0x00);
  EXPECT_TRUE(line_.settings_told.empty());
  ports_.Write(UartRegister::kLineControl, kEightNoneOne);
  ASSERT_EQ(line_.settings_told.size(), 1u);
  const LineSettings& told = line_.settings_told.front();
  EXPECT_EQ(told.divisor, 6);
  EXPECT_EQ(told.bit_rate(), 19200u);
  EXPECT_EQ(told.data_bits, 8);
  EXPECT_EQ(told.parity, Parity::kNone);
  EXPECT_EQ(told.stop_bits, 1);
  EXPECT_FALSE(told.break_on);
}

TEST_F(UartHostLineTest, FramingChangeIsToldWithParityAndBreak) {
  ports_.Write(UartRegister::kLineControl, kLcrBreak | kLcrParityEnable | kLcrEvenParity | kLcrTwoStopBits | kSevenBitWords);
  ASSERT_EQ(line_.settings_told.size(), 1u);
  const LineSettings& told = line_.settings_told.front();
  EXPECT_EQ(told.data_bits, 7);
  EXPECT_EQ(told.parity, Parity::kEven);
  EXPECT_EQ(told.stop_bits, 2);
  EXPECT_TRUE(told.break_on);
}

// The result is about 520833.3 ns; the tolerance of 1 ns leaves room for a count in whole
// nanoseconds.
TEST_F(UartHostLineTest, CharacterTimeAt19200EightNoneOneIsTenBits) {
  SetDivisor(6, kEightNoneOne);
  // Start, 8 data and 1 stop bit at 19200 bit/s: 10 / 19200 s.
  constexpr double kTenBitsNs = 10.0 / 19200.0 * 1e9;
  EXPECT_NEAR(static_cast<double>(uart_.CharacterTime().count()), kTenBitsNs, 1.0);
}

// The latch has not been opened here, so offset 0 is the transmitter and not the divisor's low
// byte.
TEST_F(UartHostLineTest, TransmittedByteReachesTheLine) {
  ports_.Write(UartRegister::kData, 0x5A);
  EXPECT_EQ(line_.sent, std::vector<std::uint8_t>{0x5A});
}

// Three writes give two calls: OUT2 is not an output the line is told of, so setting it alone
// stays silent.
TEST_F(UartHostLineTest, ModemOutputsAreToldWhenDtrOrRtsChange) {
  ports_.Write(UartRegister::kModemControl, kMcrDtr);
  ports_.Write(UartRegister::kModemControl, kMcrDtr | kMcrOut2);  // neither changes
  ports_.Write(UartRegister::kModemControl, kMcrDtr | kMcrRts | kMcrOut2);
  const std::vector<std::pair<bool, bool>> expected = {{true, false}, {true, true}};
  EXPECT_EQ(line_.modem_told, expected);
}

TEST_F(UartHostLineTest, LoopbackReturnsBytesAndOutputsToTheUartNotTheLine) {
  ports_.Write(UartRegister::kModemControl, kMcrLoopback | kMcrDtr | kMcrRts | kMcrOut1 | kMcrOut2);
  // Without this read the delta bits would still be set in the exact comparison of the modem
  // status below.
  ports_.Read(UartRegister::kModemStatus);  // the deltas of switching over
  ports_.Write(UartRegister::kData, 0x5A);
  EXPECT_TRUE(line_.sent.empty());
  EXPECT_EQ(ports_.Read(UartRegister::kData), 0x5A);
  EXPECT_EQ(ports_.Read(UartRegister::kModemStatus), kMsrCts | kMsrDsr | kMsrRi | kMsrDcd);
  EXPECT_TRUE(line_.modem_told.empty());  // DTR and RTS stay off on the line
  EXPECT_EQ(uart_.modem_outputs(), (machine::ModemOutputs{false, false}));
  // Dropping the loopback bit with DTR and RTS still set puts both on the line.
  ports_.Write(UartRegister::kModemControl, kMcrDtr | kMcrRts);
  EXPECT_EQ(uart_.modem_outputs(), (machine::ModemOutputs{true, true}));
}

struct LoopbackInput {
  std::uint8_t output;  // modem control bit
  std::uint8_t input;   // modem status bit it drives
};

class UartLoopbackWiringTest : public UartHostLineTest, public ::testing::WithParamInterface<LoopbackInput> {};

TEST_P(UartLoopbackWiringTest, EachOutputDrivesItsInput) {
  ports_.Write(UartRegister::kModemControl, kMcrLoopback | GetParam().output);
  // The mask drops the delta bits, which a changed input also sets. Comparing all the inputs for
  // equality shows too that the other three stay off.
  EXPECT_EQ(ports_.Read(UartRegister::kModemStatus) & kMsrInputs, GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(Pins, UartLoopbackWiringTest,
                         ::testing::Values(LoopbackInput{kMcrDtr, kMsrDsr}, LoopbackInput{kMcrRts, kMsrCts},
                                           LoopbackInput{kMcrOut1, kMsrRi}, LoopbackInput{kMcrOut2, kMsrDcd}));

}  // namespace
