#include "host/window_title.h"

#include "host/base/message_text.h"

namespace host {

std::string WindowTitle(const SerialPortChoice& port) {
  std::string device;
  switch (port.kind) {
    case SerialLineKind::kDevice:
    case SerialLineKind::kNetwork:
      // Quoted where a byte in it would act on the terminal, as in a message.
      device = NameForMessage(port.path);
      break;
    case SerialLineKind::kSimulator:
      device = "simulated thermometer";
      break;
    case SerialLineKind::kNone:
      device = "no device";
      break;
  }
  return "teplota - " + device + " - Alt-X ends it";
}

}  // namespace host
