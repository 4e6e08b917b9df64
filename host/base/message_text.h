#pragma once
// Names that users and the system give (device paths, addresses, file
// names) as they enter a message: a message goes to a terminal, where a
// control byte in a name would act (clear the screen, set the title) rather
// than show.
//
//   QuotedForMessage("a\x1B[2J")  // "\"a\\x1B[2J\""
//   NameForMessage("/dev/ttyUSB0")  // as it is: nothing in it acts

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

// text in double quotes for a message, every byte outside printable ASCII
// (and the quote and backslash) written as \xNN, at most `limit` bytes of it.
std::string QuotedForMessage(std::string_view text, std::size_t limit = 200);

// A name as it is when every byte of it is printable ASCII other than the
// double quote and the backslash (spaces included), else QuotedForMessage.
std::string NameForMessage(std::string_view name);

}  // namespace host
