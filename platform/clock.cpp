/*
 * Forwards the program's request for the time to the PC layer.
 */
#include "platform/clock.h"

#include "machine/pc.h"

DateTime GetDateTime() { return pc::GetDateTime(); }
