#pragma once
// Port settings that can never be right, refused when the environment is
// read, before anything is opened: a path that leads to the pty
// multiplexer (/dev/ptmx, /dev/pts/ptmx, or a link to either) is no serial
// device; opening it would make a new pty that nobody sends to, and the
// program would log nothing for ever.

#include "host/base/host_error.h"
#include "host/lines/serial_config.h"

namespace host {

// kUnsupported, naming the variable and its value
// ("TEPLOTA_COM1=/dev/ptmx: the pty multiplexer, no serial device"), for
// the first port whose choice is never right; looks at the filesystem and
// changes nothing.
Status CheckSerialConfig(const SerialConfig& config);

}  // namespace host
