#pragma once
// The PC's character set for the terminal: each byte of text video memory
// as the display shows it, so no byte of the screen ever acts on the
// terminal. The table is the machine's.

#include <cstdint>
#include <string_view>

#include "machine/code_page_437.h"

namespace host {

// The glyph of one byte; 0 shows as a blank.
inline char32_t Cp437ToUnicode(std::uint8_t byte) { return machine::GlyphOf(byte); }

// The glyph's UTF-8 bytes (one to three).
inline std::string_view Cp437ToUtf8(std::uint8_t byte) { return machine::GlyphUtf8(byte); }

}  // namespace host
