#pragma once
// Code page 437, the PC's character set: the glyph the display shows for
// each byte of text video memory, as a Unicode code point and as UTF-8 for
// the terminal. Control bytes show as the PC shows them (1 is a smiling face,
// 13 a note), so no byte of the screen ever acts on the terminal.

#include <cstdint>
#include <string_view>

namespace host {

// The glyph of one byte; 0 shows as a blank.
char32_t Cp437ToUnicode(std::uint8_t byte);

// The glyph's UTF-8 bytes (one to three), from a table made at compile time.
std::string_view Cp437ToUtf8(std::uint8_t byte);

}  // namespace host
