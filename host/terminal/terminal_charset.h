#pragma once
// The character set the user's terminal speaks, as the user's locale names
// it: the bytes that show each glyph of the screen, a line of text for the
// window title, and what a typed byte from 80h stands for. UTF-8 shows every
// glyph. Another set shows the glyphs it has and "?" for the others, and an
// 8-bit set never gets a byte from 80h to 9Fh: an 8-bit terminal takes those
// as controls (C1), which can swallow the rest of a line. Made once at the
// start, from iconv's tables; pure after that: no locale, no descriptors.
//
//   const host::TerminalCharset charset = host::TerminalCharset::ForUserLocale();
//   out += charset.Glyph(cell.character);

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

class TerminalCharset {
 public:
  enum class Kind : std::uint8_t {
    kUtf8,
    kSingleByte,  // one byte a character: ISO-8859-n, KOI8-R, ASCII
    kMultiByte,   // several bytes for some characters, not UTF-8: EUC-JP, GB18030
  };

  // UTF-8.
  TerminalCharset();
  static TerminalCharset Utf8() { return {}; }
  // The charset of the locale that LC_ALL, LC_CTYPE or LANG name (the first
  // one set, as for any program), read without changing the program's own
  // locale. A locale that is not installed counts by the charset its name
  // gives ("cs_CZ.UTF-8"); one that gives none, by ASCII.
  static TerminalCharset ForUserLocale();
  // A charset by the name nl_langinfo(CODESET) gives it: "UTF-8",
  // "ISO-8859-2", "ANSI_X3.4-1968" (the C locale's ASCII). A name that
  // iconv does not know is ASCII.
  static TerminalCharset Named(std::string_view codeset);

  // The name as iconv took it; "ANSI_X3.4-1968" for ASCII.
  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }

  // The bytes that show the code page 437 glyph of one byte of video
  // memory: never a control byte, "?" where the charset lacks the glyph.
  std::string_view Glyph(std::uint8_t byte) const { return glyphs_[byte]; }

  // A line of UTF-8 text (the program's own messages) in this charset:
  // controls become blanks, what the charset lacks and bytes that are no
  // UTF-8 become "?".
  std::string Text(std::string_view utf8) const;

  // The character that a byte from 80h typed on the terminal stands for in
  // a single-byte charset; 0 for none, and for every byte of the other kinds.
  char32_t TypedCharacter(std::uint8_t byte) const { return byte < 0x80 ? byte : typed_[byte - 0x80u]; }

 private:
  std::string name_ = "UTF-8";
  Kind kind_ = Kind::kUtf8;
  std::array<std::string, 256> glyphs_;
  std::array<char32_t, 128> typed_{};
};

}  // namespace host
