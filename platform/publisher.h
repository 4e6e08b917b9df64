#pragma once
// Readings handed on beside the logs: the operating system of the PC may
// offer a publisher that takes each reading and each average as the
// program takes it. Without one nothing is handed on, and the program need
// not even read the clock for it.

#include "machine/reading_publisher.h"
#include "platform/clock.h"
#include "platform/string255.h"

using ReadingKind = machine::ReadingKind;

// Whether there is a publisher to hand readings to.
bool PublisherPresent();

// One reading or average: when it was taken, its text as the log holds it,
// and its value as a plain decimal, empty when the text is no number.
void PublishTaken(const DateTime& taken, ReadingKind kind, const String255& text, const String255& celsius);
