#pragma once
// Terminal input to BIOS keys: bytes in, events out. Printable ASCII and the
// control keys get the scan codes of a US keyboard; escape sequences (ANSI,
// keypad-transmit, xterm, linux console, rxvt, and those of the terminal's
// terminfo entry) become extended keys with character code 0; Esc followed by
// a key is that key with Alt, so Esc x is Alt-X, 0 and 45. Ctrl-C is the
// keyboard's Ctrl-Break. A lone Esc is only known to be Esc once no further
// byte came for a short pause: the caller says when that pause has passed.
//
// A letter beyond ASCII, as UTF-8 text or as one byte of an 8-bit charset,
// is the character the stand-in keyboard has for it: its code page 437 code
// with no scan code (é is 82h), or nothing where the code page lacks it
// (ř, ø). It is never Alt and never an extended key, so no letter typed can
// end the program; a terminal that sends Alt as the high bit sends letters.
//
// Pure: no clock, no descriptors. Unknown input is dropped, never an error,
// and sequences are bounded, so no input can leave the decoder stuck.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/terminal/terminal_charset.h"
#include "host/terminal/terminfo.h"
#include "machine/keyboard_buffer.h"

namespace host {

struct KeyEvent {
  enum class Kind { kKey, kCtrlBreak };
  Kind kind = Kind::kKey;
  machine::KeyPair key;  // for kKey
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class KeyDecoder {
 public:
  // The pause after which a pending Esc stands alone: longer than the gap
  // inside one key's sequence, even over a network, shorter than a person
  // typing Esc and then another key.
  static constexpr std::chrono::milliseconds kEscapeTimeout{40};
  // The longest sequence waited for; longer ones are dropped.
  static constexpr std::size_t kMaxSequence = 16;

  // terminal_keys: the terminfo entry's key strings, on top of the built-in
  // forms; charset: what the terminal's bytes from 80h stand for.
  explicit KeyDecoder(std::span<const KeySequence> terminal_keys = {},
                      const TerminalCharset& charset = TerminalCharset::Utf8());

  // The events that these bytes complete, in order.
  std::vector<KeyEvent> Feed(std::span<const std::uint8_t> bytes);
  // The pause has passed since the last byte: what was pending resolves
  // (Esc alone, or Alt with the byte after it); a cut sequence is dropped.
  std::vector<KeyEvent> TimePassed();
  // Bytes are held, waiting for more or for the pause.
  bool pending() const { return !held_.empty() || skipping_; }

 private:
  void FeedByte(std::uint8_t byte, std::vector<KeyEvent>& out);
  // A byte of a letter beyond ASCII outside an escape sequence; true when
  // it was taken.
  bool FeedLetter(std::uint8_t byte, std::vector<KeyEvent>& out);
  void Resolve(std::vector<KeyEvent>& out);
  // Whether the held bytes start one of the terminal's sequences; sets a
  // complete match.
  bool MatchTerminalKeys(bool& complete, std::uint8_t& scan) const;

  std::vector<KeySequence> terminal_keys_;
  std::string held_;  // an escape sequence so far, starting with Esc
  bool skipping_ = false;  // inside an overlong sequence
  TerminalCharset::Kind charset_kind_;
  std::array<char32_t, 128> typed_{};  // a single-byte charset's bytes from 80h
  int utf8_left_ = 0;         // continuation bytes still to come
  std::uint32_t utf8_code_ = 0;  // the code point so far
};

}  // namespace host
