#pragma once
// The stand-in PC's clock: the host's real time in its local time zone.

#include "machine/system_clock.h"

namespace host {

class HostClock final : public machine::SystemClock {
 public:
  HostClock();
  machine::LocalDateTime Now() override;
};

}  // namespace host
