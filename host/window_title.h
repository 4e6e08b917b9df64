#pragma once
// The window title the screen carries while the program runs: the program,
// the device behind its port and the key that ends it, so that how to leave
// stays in sight after the banner has scrolled away.
//
//   WindowTitle({SerialLineKind::kDevice, "/dev/ttyUSB0"})   // "teplota - /dev/ttyUSB0 - Alt-X ends it"

#include <string>

#include "host/lines/serial_config.h"

namespace host {

std::string WindowTitle(const SerialPortChoice& port);

}  // namespace host
