/*
 * Forwards publisher queries and readings straight to the PC layer, keeping no state.
 */
#include "platform/publisher.h"

#include "machine/pc.h"

bool PublisherPresent() { return pc::ReadingPublisherPresent(); }

void PublishTaken(const DateTime& taken, ReadingKind kind, const String255& text, const String255& celsius) {
  // Forwards without consulting PublisherPresent first.
  pc::PublishReading(taken, kind, text.view(), celsius.view());
}
