// The logger's use of the driver from start to end, through the 8250 and
// 8259 models: set-up, bytes received in order, and removal at the end.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "serial/com_interrupt.h"
#include "tests/serial/serial_fixture.h"

namespace serialtest {
namespace {

using machine::Parity;
using namespace machine::uart_bits;

TEST_F(ModelSerialTest, ReadingsArriveInOrderThroughTheModelsAndTheEndRestoresThePort) {
  const std::uint8_t mask_before = machine_.pic.mask();
  ComStartModule();
  ASSERT_EQ(Install(1), ComOk);
  ComRaiseDtr();
  ComSetSpeed(19200);
  ComSetFraming(0, 1);

  ASSERT_FALSE(line_.settings_told.empty());
  const machine::LineSettings& settings = line_.settings_told.back();
  EXPECT_EQ(settings.bit_rate(), 19200u);
  EXPECT_EQ(settings.data_bits, 8);
  EXPECT_EQ(settings.parity, Parity::kNone);
  EXPECT_EQ(settings.stop_bits, 1);
  EXPECT_TRUE(line_.dtr);
  EXPECT_TRUE(line_.rts);

  const std::vector<std::uint8_t> readings = {'0', '2', '3', '5', '\r', '0', '2', '4', '0', '\r'};
  std::vector<std::uint8_t> taken;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    Arrive({readings[i]});
    if (i % 3 == 2) taken.push_back(ComReadChar());  // the loop falls behind now and then
  }
  while (std::uint8_t byte = ComReadChar()) taken.push_back(byte);
  EXPECT_EQ(taken, readings);
  EXPECT_EQ(machine_.pic.end_of_interrupt_count(), readings.size());
  EXPECT_EQ(machine_.pic.in_service(), 0);

  EXPECT_EQ(ExitCodeOf([] { EndProgram(0); }), 0);
  EXPECT_EQ(Peek(kMcr), 0x00);
  EXPECT_EQ(Peek(kIer), 0x00);
  EXPECT_EQ(machine_.pic.mask(), mask_before);
  EXPECT_EQ(machine_.cpu.GetVector(kVector), nullptr);
  EXPECT_FALSE(line_.dtr);
  EXPECT_EQ(uart_.line_settings().bit_rate(), 19200u);  // the line keeps the program's settings
}

}  // namespace
}  // namespace serialtest
