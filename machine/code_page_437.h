#pragma once
// Code page 437, the PC's character set: the glyph the display shows for
// each byte of text video memory, as a Unicode code point and as UTF-8.
// Control bytes show as the PC shows them (1 is a smiling face, 13 a note).

#include <cstdint>
#include <string_view>

namespace machine {

// The glyph of one byte; 0 shows as a blank.
char32_t GlyphOf(std::uint8_t byte);

// The glyph's UTF-8 bytes (one to three), from a table made at compile time.
std::string_view GlyphUtf8(std::uint8_t byte);

}  // namespace machine
