#pragma once
// The date and time, as the program asks the operating system for them:
// local time to the millisecond and its offset from UTC.

#include "machine/system_clock.h"

using DateTime = machine::LocalDateTime;

// Date and time now, read together.
DateTime GetDateTime();
