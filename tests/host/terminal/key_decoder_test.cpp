#include "host/terminal/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/terminal/terminfo.h"

namespace {

using host::KeyDecoder;
using host::KeyEvent;

// Takes ints so that the tables can mix character literals and hex codes; the casts are needed
// because an int does not convert to a byte inside braces without them. K('a', 0x1E) is character
// 61h with scan code 1Eh.
KeyEvent K(int character, int scan) {
  return {KeyEvent::Kind::kKey, {static_cast<std::uint8_t>(character), static_cast<std::uint8_t>(scan)}};
}
// Character 0 is what marks the key as extended, so Alt-X is X(45) or X(0x2D), the same number
// written twice.
KeyEvent X(int scan) { return K(0, scan); }  // an extended key
// The key is left zeroed; PrintEvents looks at the kind first and never prints it.
const KeyEvent kCtrlBreak{KeyEvent::Kind::kCtrlBreak, {}};

// The span borrows the string's bytes, so the string must outlive the use of the span. A temporary
// passed within a Feed call lasts until that call has returned.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds the bytes all at once or one at a time; with a pause at the end
// (the Esc timeout) when asked.
std::vector<KeyEvent> Decode(KeyDecoder& decoder, const std::string& bytes, bool one_at_a_time, bool pause) {
  std::vector<KeyEvent> out;
  if (one_at_a_time) {
    // A Feed call per byte makes the decoder carry an unfinished sequence from one call to the
    // next; the events are collected in the order they come out.
    for (const char c : bytes) {
      for (const KeyEvent& event : decoder.Feed(Bytes(std::string(1, c)))) out.push_back(event);
    }
  } else {
    out = decoder.Feed(Bytes(bytes));
  }
  // Comes after all the bytes, so whatever the timeout releases is placed behind the keys already
  // decoded.
  if (pause) {
    for (const KeyEvent& event : decoder.TimePassed()) out.push_back(event);
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<KeyEvent> expected;
  // Must be true for a case whose bytes end in an unfinished sequence, such as a lone Esc, or the
  // check that nothing is pending fails.
  bool pause = false;  // the Esc timeout passes after the bytes
};

// Gives one bracketed group per event, so order and number count in a comparison: Alt-X is "[00
// 2D]", and no events at all give an empty string.
std::string PrintEvents(const std::vector<KeyEvent>& events) {
  std::string out;
  // A byte prints as two hex digits, so a group takes seven characters and the terminator.
  char text[16];
  for (const KeyEvent& event : events) {
    if (event.kind == KeyEvent::Kind::kCtrlBreak) {
      out += "[Ctrl-Break]";
    } else {
      std::snprintf(text, sizeof text, "[%02X %02X]", event.key.character, event.key.scan);
      out += text;
    }
  }
  return out;
}

const std::vector<Case>& Cases() {
  // Some literals are split, as in "\x1b" "a", because a hex escape takes in all hex digits that
  // follow it; "\x1bx" needs no split, x being no hex digit. The case that starts with NUL gives
  // its length of 4, since a plain literal would end at the NUL.
  static const std::vector<Case> cases = {
      // Printable ASCII with the scan code of its key, shifted or not.
      {"a", "a", {K('a', 0x1E)}},
      {"A", "A", {K('A', 0x1E)}},
      {"x", "x", {K('x', 0x2D)}},
      {"digits", "1!0)", {K('1', 0x02), K('!', 0x02), K('0', 0x0B), K(')', 0x0B)}},
      {"space", " ", {K(' ', 0x39)}},
      {"punctuation", "-=[];'`\\,./", {K('-', 0x0C), K('=', 0x0D), K('[', 0x1A), K(']', 0x1B), K(';', 0x27),
                                       K('\'', 0x28), K('`', 0x29), K('\\', 0x2B), K(',', 0x33), K('.', 0x34),
                                       K('/', 0x35)}},
      {"shifted punctuation", "_+{}:\"~|<>?", {K('_', 0x0C), K('+', 0x0D), K('{', 0x1A), K('}', 0x1B),
                                              K(':', 0x27), K('"', 0x28), K('~', 0x29), K('|', 0x2B),
                                              K('<', 0x33), K('>', 0x34), K('?', 0x35)}},
      {"z m q p", "zmqp", {K('z', 0x2C), K('m', 0x32), K('q', 0x10), K('p', 0x19)}},
      // Control keys.
      {"Enter as CR", "\r", {K(0x0D, 0x1C)}},
      {"Enter as LF", "\n", {K(0x0D, 0x1C)}},
      {"Backspace as DEL", "\x7f", {K(0x08, 0x0E)}},
      {"Backspace as BS", "\x08", {K(0x08, 0x0E)}},
      {"Tab", "\t", {K(0x09, 0x0F)}},
      {"Ctrl letters", "\x01\x18\x1a", {K(0x01, 0x1E), K(0x18, 0x2D), K(0x1A, 0x2C)}},
      {"Ctrl-C is Ctrl-Break", "\x03", {kCtrlBreak}},
      {"Ctrl-C between keys", "a\x03" "b", {K('a', 0x1E), kCtrlBreak, K('b', 0x30)}},
      // Alt: Esc then the key.
      {"Alt-X", "\x1bx", {X(45)}},
      {"Alt-X shifted", "\x1bX", {X(0x2D)}},
      {"Alt-A", "\x1b" "a", {X(0x1E)}},
      {"Alt-1 and Alt-0", "\x1b" "1\x1b" "0", {X(0x78), X(0x81)}},
      {"Alt-[ after the pause", "\x1b[", {X(0x1A)}, true},
      {"Alt-O after the pause", "\x1bO", {X(0x18)}, true},
      // Esc on its own, once the pause has passed.
      {"Esc alone", "\x1b", {K(0x1B, 0x01)}, true},
      {"Esc twice", "\x1b\x1b", {K(0x1B, 0x01), K(0x1B, 0x01)}, true},
      {"Esc then Ctrl-A", "\x1b\x01", {K(0x1B, 0x01), K(0x01, 0x1E)}},
      // Cursor and editing keys: normal and keypad-transmit forms.
      {"Up", "\x1b[A", {X(0x48)}},
      {"Up, keypad transmit", "\x1bOA", {X(0x48)}},
      {"Down Right Left", "\x1b[B\x1b[C\x1b[D", {X(0x50), X(0x4D), X(0x4B)}},
      {"Down Right Left, keypad transmit", "\x1bOB\x1bOC\x1bOD", {X(0x50), X(0x4D), X(0x4B)}},
      {"Home End, xterm", "\x1b[H\x1b[F\x1bOH\x1bOF", {X(0x47), X(0x4F), X(0x47), X(0x4F)}},
      {"Home End, vt220", "\x1b[1~\x1b[4~", {X(0x47), X(0x4F)}},
      {"Home End, rxvt", "\x1b[7~\x1b[8~", {X(0x47), X(0x4F)}},
      {"PgUp PgDn", "\x1b[5~\x1b[6~", {X(0x49), X(0x51)}},
      {"Ins Del", "\x1b[2~\x1b[3~", {X(0x52), X(0x53)}},
      // Function keys.
      {"F1-F4, keypad transmit", "\x1bOP\x1bOQ\x1bOR\x1bOS", {X(0x3B), X(0x3C), X(0x3D), X(0x3E)}},
      {"F1-F5, rxvt", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", {X(0x3B), X(0x3C), X(0x3D), X(0x3E), X(0x3F)}},
      {"F1-F5, linux console", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", {X(0x3B), X(0x3C), X(0x3D), X(0x3E), X(0x3F)}},
      {"F6-F10", "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", {X(0x40), X(0x41), X(0x42), X(0x43), X(0x44)}},
      {"F11 F12", "\x1b[23~\x1b[24~", {X(0x85), X(0x86)}},
      // Modifiers are taken as the plain key.
      {"Ctrl-Up", "\x1b[1;5A", {X(0x48)}},
      {"Shift-F1, xterm", "\x1b[1;2P", {X(0x3B)}},
      {"Ctrl-F5", "\x1b[15;5~", {X(0x3F)}},
      {"rxvt Ctrl-Ins Shift-Del", "\x1b[2^\x1b[3$", {X(0x52), X(0x53)}},
      {"rxvt Ctrl-Up", "\x1bOa", {X(0x48)}},
      {"Shift-Tab", "\x1b[Z", {X(0x0F)}},
      {"keypad Enter", "\x1bOM", {K(0x0D, 0x1C)}},
      // What is not a key is dropped, and what follows still counts.
      {"unknown function number", "\x1b[99~" "a", {K('a', 0x1E)}},
      {"unknown final byte", "\x1b[5u" "a", {K('a', 0x1E)}},
      {"characters the keyboard lacks", "\xe2\x82\xac" "a\xf0\x9f\x98\x80", {K('a', 0x1E)}},
      {"NUL and bytes that start no UTF-8 text", std::string("\0\x80\xff\xc0", 4), {}},
      {"sequence cut by another", "\x1b[1\x1b[B", {X(0x50)}},
      {"sequence cut by a control byte", "\x1b[1\r", {K(0x0D, 0x1C)}},
      {"overlong sequence", "\x1b[" + std::string(40, '1') + "A" + "b", {K('b', 0x30)}},
      {"cut sequence at the pause", "\x1b[1;5", {}, true},
      {"keys around a sequence", "q\x1b[Aw", {K('q', 0x10), X(0x48), K('w', 0x11)}},
  };
  return cases;
}

TEST(KeyDecoderTest, TerminalBytesBecomeBiosKeys) {
  for (const bool one_at_a_time : {false, true}) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + (one_at_a_time ? ", a byte at a time" : ", at once"));
      // A new decoder for each case keeps bytes left over from one from changing the next.
      KeyDecoder decoder;
      EXPECT_EQ(PrintEvents(Decode(decoder, c.bytes, one_at_a_time, c.pause)), PrintEvents(c.expected));
      // The right events are not enough: bytes still held here would be joined to the next key
      // typed.
      EXPECT_FALSE(decoder.pending());
    }
  }
}

// A letter beyond ASCII is the stand-in keyboard's character for it (its
// code page 437 code, no scan code) or nothing, whatever byte a terminal
// that sends Alt as the high bit makes of Alt-X: F8h is o stroke in
// Latin-1 and r caron in Latin-2, U+00F8 in UTF-8. Only Esc then x is Alt-X.
TEST(KeyDecoderTest, TypedLettersAreLettersInEveryCharset) {
  // Has no pause field, because the test lets the timeout pass after every case.
  struct LetterCase {
    const char* name;
    const char* charset;
    std::string bytes;
    std::vector<KeyEvent> expected;
  };
  // The same letter arrives as different bytes but must give the same key: e acute is C3h A9h in
  // UTF-8 and E9h in Latin-1, and 82h either way. An empty list means the character is dropped.
  const LetterCase cases[] = {
      {"e acute", "UTF-8", "\xc3\xa9", {K(0x82, 0)}},
      {"o stroke, Alt-X as the high bit", "UTF-8", "\xc3\xb8", {}},
      {"O stroke, Alt-Shift-X as the high bit", "UTF-8", "\xc3\x98", {}},
      {"r caron", "UTF-8", "\xc5\x99", {}},
      {"plus-minus, Alt-1 as the high bit", "UTF-8", "\xc2\xb1", {K(0xF1, 0)}},
      {"alpha", "UTF-8", "\xce\xb1", {K(0xE0, 0)}},
      {"light shade", "UTF-8", "\xe2\x96\x91", {K(0xB0, 0)}},
      {"a C1 control as text", "UTF-8", "\xc2\x8d", {}},
      {"the euro, not on the keyboard", "UTF-8", "\xe2\x82\xac", {}},
      {"letters between keys", "UTF-8", "q\xc3\xb8w\xc3\xa9", {K('q', 0x10), K('w', 0x11), K(0x82, 0)}},
      {"a raw F8h is no UTF-8 text", "UTF-8", "\xf8", {}},
      {"a cut character, then a key", "UTF-8", "\xc3" "a", {K('a', 0x1E)}},
      {"a cut character, then a letter", "UTF-8", "\xe2\x82\xc3\xa9", {K(0x82, 0)}},
      {"a cut character, then Esc x", "UTF-8", "\xc3\x1bx", {X(45)}},
      {"o stroke in Latin-1", "ISO-8859-1", "\xf8", {}},
      {"O stroke in Latin-1", "ISO-8859-1", "\xd8", {}},
      {"e acute and a acute in Latin-1", "ISO-8859-1", "\xe9\xe1", {K(0x82, 0), K(0xA0, 0)}},
      {"degree in Latin-1", "ISO-8859-1", "\xb0", {K(0xF8, 0)}},
      {"a C1 control in Latin-1", "ISO-8859-1", "\x8d", {}},
      {"letters between keys in Latin-1", "ISO-8859-1", "a\xf8\xe9" "b", {K('a', 0x1E), K(0x82, 0), K('b', 0x30)}},
      {"r caron in Latin-2", "ISO-8859-2", "\xf8", {}},
      {"R caron in Latin-2", "ISO-8859-2", "\xd8", {}},
      {"s caron in Latin-2", "ISO-8859-2", "\xb9", {}},
      {"u umlaut and e acute in Latin-2", "ISO-8859-2", "\xfc\xe9", {K(0x81, 0), K(0x82, 0)}},
      {"a high byte in ASCII", "ANSI_X3.4-1968", "\xf8\xe9", {}},
      {"Esc x in UTF-8", "UTF-8", "\x1bx", {X(45)}},
      {"Esc x in Latin-1", "ISO-8859-1", "\x1bx", {X(45)}},
      {"Esc x in Latin-2", "ISO-8859-2", "\x1bx", {X(45)}},
      {"Esc x in ASCII", "ANSI_X3.4-1968", "\x1bx", {X(45)}},
  };
  for (const bool one_at_a_time : {false, true}) {
    for (const LetterCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (one_at_a_time ? ", a byte at a time" : ", at once"));
      // The empty first argument adds no terminfo sequences, so the charset is all that differs
      // between the decoders.
      KeyDecoder decoder({}, host::TerminalCharset::Named(c.charset));
      EXPECT_EQ(PrintEvents(Decode(decoder, c.bytes, one_at_a_time, true)), PrintEvents(c.expected));
    }
  }
}

// No character typed, in any charset, is an extended key or a break: every
// byte from 80h alone, and in UTF-8 every character from U+0080 to U+FFFF.
TEST(KeyDecoderTest, NoLetterIsEverAnExtendedKey) {
  const auto expect_letters = [](KeyDecoder& decoder, const std::string& bytes) {
    std::vector<KeyEvent> events = decoder.Feed(Bytes(bytes));
    for (const KeyEvent& event : decoder.TimePassed()) events.push_back(event);
    for (const KeyEvent& event : events) {
      ASSERT_EQ(event.kind, KeyEvent::Kind::kKey) << PrintEvents(events);
      ASSERT_NE(event.key.character, 0) << PrintEvents(events);
      ASSERT_EQ(event.key.scan, 0) << PrintEvents(events);
    }
  };
  for (const char* name : {"UTF-8", "ISO-8859-1", "ISO-8859-2", "ANSI_X3.4-1968", "KOI8-R", "CP1252", "EUC-JP"}) {
    SCOPED_TRACE(name);
    KeyDecoder decoder({}, host::TerminalCharset::Named(name));
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      SCOPED_TRACE(byte);
      expect_letters(decoder, std::string(1, static_cast<char>(byte)));
    }
  }
  KeyDecoder decoder;
  for (char32_t code = 0x80; code <= 0xFFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    SCOPED_TRACE(static_cast<std::uint32_t>(code));
    // Two bytes below U+0800, three from there on: each byte is appended,
    // so the string's length is always the number of bytes written.
    std::string text;
    if (code < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (code >> 6)));
    } else {
      text.push_back(static_cast<char>(0xE0 | (code >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    }
    text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    expect_letters(decoder, text);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(KeyDecoderTest, EscWaitsForThePauseBeforeStandingAlone) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.Feed(Bytes("\x1b")).empty());
  // An empty result alone could mean the Esc was dropped; pending tells that it is being held.
  EXPECT_TRUE(decoder.pending());
  // Before the pause the next byte still makes it Alt.
  EXPECT_EQ(PrintEvents(decoder.Feed(Bytes("x"))), PrintEvents({X(0x2D)}));
  EXPECT_FALSE(decoder.pending());
  EXPECT_TRUE(decoder.Feed(Bytes("\x1b")).empty());
  EXPECT_EQ(PrintEvents(decoder.TimePassed()), PrintEvents({K(0x1B, 0x01)}));
  // After the pause, x is just x.
  EXPECT_EQ(PrintEvents(decoder.Feed(Bytes("x"))), PrintEvents({K('x', 0x2D)}));
  // With nothing held back, the timeout must not produce a second Esc.
  EXPECT_TRUE(decoder.TimePassed().empty());
}

TEST(KeyDecoderTest, SequencesOfTheTerminfoEntryAreKeys) {
  // sun sends F1 as ESC [ 2 2 4 z, vt52 Up as ESC A (otherwise Alt-A).
  for (const char* type : {"xterm-256color", "linux", "rxvt", "screen", "sun", "vt52", "vt220"}) {
    SCOPED_TRACE(type);
    const host::TerminalCapabilities caps = host::TerminalCapabilities::Load(type, -1);
    ASSERT_TRUE(caps.from_terminfo);
    // With an empty list the loop below would pass without having checked a key.
    ASSERT_FALSE(caps.keys.empty());
    // One decoder serves the whole list, so a sequence that left bytes behind would spoil the one
    // after it.
    KeyDecoder decoder(caps.keys);
    for (const host::KeySequence& key : caps.keys) {
      // Leaves out the first byte, the ESC, so that a printed trace does not act on the terminal
      // showing it.
      SCOPED_TRACE(key.bytes.substr(1));
      for (const bool one_at_a_time : {false, true}) {
        // No pause is given, so the sequence must be recognised from its bytes alone. For vt52 Up
        // the entry has to win over Alt: ESC A must give 48h, not the 1Eh of Alt-A.
        EXPECT_EQ(PrintEvents(Decode(decoder, key.bytes, one_at_a_time, false)), PrintEvents({X(key.scan)}));
      }
    }
  }
}

TEST(KeyDecoderTest, TerminfoSequenceUnknownToTheBuiltInForms) {
  const std::vector<host::KeySequence> keys = {{"\x1b[224z", 0x3B}};
  KeyDecoder with_entry(keys);
  // The control: the same bytes yield nothing without the entry, which shows that the F1 above
  // comes from the list passed in.
  KeyDecoder without_entry;
  EXPECT_EQ(PrintEvents(with_entry.Feed(Bytes("\x1b[224z"))), PrintEvents({X(0x3B)}));
  EXPECT_TRUE(without_entry.Feed(Bytes("\x1b[224z")).empty());
  // The built-in forms still hold next to the entry's.
  EXPECT_EQ(PrintEvents(with_entry.Feed(Bytes("\x1b[A\x1bx"))), PrintEvents({X(0x48), X(0x2D)}));
}

}  // namespace
