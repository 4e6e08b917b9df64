#pragma once
// Standard input, output and error as the program expects them: open.

namespace host {

// Opens each of descriptors 0 to 2 that is closed on /dev/null. A program
// started with one closed (2>&-) would otherwise find the next file it
// opens in its place: its messages would go into a log, or into the
// signal descriptor and vanish. Called first thing, before anything opens.
void OpenClosedStandardDescriptors();

}  // namespace host
