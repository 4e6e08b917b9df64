#include "host/terminal/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Anchor {
  int byte;
  char32_t code_point;
  std::string utf8;
};

TEST(Cp437Test, AnchorGlyphsAndTheirUtf8) {
  const Anchor anchors[] = {
      {0x00, U' ', " "},
      {0x01, U'\u263A', "\xE2\x98\xBA"},  // smiling face
      {0x0D, U'\u266A', "\xE2\x99\xAA"},  // note: CR shows, never acts
      {0x1B, U'\u2190', "\xE2\x86\x90"},  // left arrow: Esc shows, never acts
      {0x1F, U'\u25BC', "\xE2\x96\xBC"},
      {0x41, U'A', "A"},
      {0x7E, U'~', "~"},
      {0x7F, U'\u2302', "\xE2\x8C\x82"},  // house
      {0x80, U'\u00C7', "\xC3\x87"},
      {0x9E, U'\u20A7', "\xE2\x82\xA7"},  // peseta
      {0xB0, U'\u2591', "\xE2\x96\x91"},
      {0xB1, U'\u2592', "\xE2\x96\x92"},
      {0xB2, U'\u2593', "\xE2\x96\x93"},
      {0xC9, U'\u2554', "\xE2\x95\x94"},
      {0xDB, U'\u2588', "\xE2\x96\x88"},
      {0xE1, U'\u00DF', "\xC3\x9F"},
      {0xE6, U'\u00B5', "\xC2\xB5"},
      {0xFE, U'\u25A0', "\xE2\x96\xA0"},
      {0xFF, U'\u00A0', "\xC2\xA0"},      // no-break space
  };
  for (const Anchor& anchor : anchors) {
    SCOPED_TRACE(anchor.byte);
    EXPECT_EQ(static_cast<std::uint32_t>(host::Cp437ToUnicode(static_cast<std::uint8_t>(anchor.byte))),
              static_cast<std::uint32_t>(anchor.code_point));
    EXPECT_EQ(host::Cp437ToUtf8(static_cast<std::uint8_t>(anchor.byte)), anchor.utf8);
  }
}

// A byte shown as a C0 or C1 control, or two bytes with one glyph, would be
// a typing slip in the table; a control would also act on the terminal.
TEST(Cp437Test, EveryByteHasItsOwnPrintableGlyph) {
  std::set<char32_t> seen;
  for (int byte = 1; byte < 256; ++byte) {
    const char32_t code = host::Cp437ToUnicode(static_cast<std::uint8_t>(byte));
    EXPECT_FALSE(code < 0x20 || (code >= 0x7F && code < 0xA0)) << "byte " << byte;
    EXPECT_TRUE(seen.insert(code).second) << "byte " << byte << " repeats U+" << std::hex << static_cast<std::uint32_t>(code);
  }
}

// The UTF-8 of each glyph decodes back to its code point, in the shortest form.
TEST(Cp437Test, Utf8DecodesToTheCodePoint) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string_view text = host::Cp437ToUtf8(static_cast<std::uint8_t>(byte));
    const char32_t code = host::Cp437ToUnicode(static_cast<std::uint8_t>(byte));
    ASSERT_FALSE(text.empty());
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
    ASSERT_EQ(text.size(), length);
    char32_t decoded = length == 1 ? lead : length == 2 ? (lead & 0x1F) : (lead & 0x0F);
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[i]);
      ASSERT_EQ(next & 0xC0, 0x80);
      decoded = decoded << 6 | (next & 0x3F);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(decoded), static_cast<std::uint32_t>(code));
    EXPECT_EQ(length, code < 0x80 ? 1u : code < 0x800 ? 2u : 3u);
  }
}

}  // namespace
