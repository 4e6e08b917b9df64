#include "host/terminal/key_decoder.h"

#include <array>
#include <optional>
#include <string_view>

#include "host/terminal/cp437.h"

namespace host {

namespace {

using machine::KeyPair;

// The scan code of the US-keyboard key that types each ASCII character,
// shifted or not.
constexpr std::array<std::uint8_t, 128> kScanCodes = [] {
  std::array<std::uint8_t, 128> table{};
  constexpr struct {
    std::string_view characters;
    std::uint8_t scan;
  } kKeys[] = {
      {"1!", 0x02}, {"2@", 0x03}, {"3#", 0x04}, {"4$", 0x05}, {"5%", 0x06},   {"6^", 0x07},
      {"7&", 0x08}, {"8*", 0x09}, {"9(", 0x0A}, {"0)", 0x0B}, {"-_", 0x0C},   {"=+", 0x0D},
      {"qQ", 0x10}, {"wW", 0x11}, {"eE", 0x12}, {"rR", 0x13}, {"tT", 0x14},   {"yY", 0x15},
      {"uU", 0x16}, {"iI", 0x17}, {"oO", 0x18}, {"pP", 0x19}, {"[{", 0x1A},   {"]}", 0x1B},
      {"aA", 0x1E}, {"sS", 0x1F}, {"dD", 0x20}, {"fF", 0x21}, {"gG", 0x22},   {"hH", 0x23},
      {"jJ", 0x24}, {"kK", 0x25}, {"lL", 0x26}, {";:", 0x27}, {"'\"", 0x28},  {"`~", 0x29},
      {"\\|", 0x2B}, {"zZ", 0x2C}, {"xX", 0x2D}, {"cC", 0x2E}, {"vV", 0x2F}, {"bB", 0x30},
      {"nN", 0x31}, {"mM", 0x32}, {",<", 0x33}, {".>", 0x34}, {"/?", 0x35},   {" ", 0x39},
  };
  for (const auto& key : kKeys) {
    for (const char c : key.characters) table[static_cast<std::size_t>(c)] = key.scan;
  }
  return table;
}();

constexpr KeyPair kEnter{0x0D, 0x1C};
constexpr KeyPair kEscape{0x1B, 0x01};
constexpr KeyPair kBackspace{0x08, 0x0E};
constexpr KeyPair kTab{0x09, 0x0F};

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kUp = 0x48, kDown = 0x50, kLeft = 0x4B, kRight = 0x4D;
constexpr std::uint8_t kHome = 0x47, kEnd = 0x4F, kPageUp = 0x49, kPageDown = 0x51;
constexpr std::uint8_t kInsert = 0x52, kDelete = 0x53;
constexpr std::uint8_t kF1 = 0x3B, kF6 = 0x40, kF11 = 0x85, kF12 = 0x86;

KeyEvent Key(KeyPair key) { return {KeyEvent::Kind::kKey, key}; }
KeyEvent Extended(std::uint8_t scan) { return Key({0, scan}); }

std::uint8_t ScanOf(std::uint8_t character) { return character < 128 ? kScanCodes[character] : 0; }

// One byte outside an escape sequence.
void DecodeByte(std::uint8_t byte, std::vector<KeyEvent>& out) {
  switch (byte) {
    case 0x03: out.push_back({KeyEvent::Kind::kCtrlBreak, {}}); return;
    case 0x0D:
    case 0x0A: out.push_back(Key(kEnter)); return;
    case 0x08:
    case 0x7F: out.push_back(Key(kBackspace)); return;
    case 0x09: out.push_back(Key(kTab)); return;
    case 0x1C: out.push_back(Key({byte, 0x2B})); return;  // Ctrl-backslash
    case 0x1D: out.push_back(Key({byte, 0x1B})); return;  // Ctrl-]
    case 0x1E: out.push_back(Key({byte, 0x07})); return;  // Ctrl-^
    case 0x1F: out.push_back(Key({byte, 0x0C})); return;  // Ctrl-_
    default: break;
  }
  if (byte >= 0x01 && byte <= 0x1A) {
    out.push_back(Key({byte, ScanOf(static_cast<std::uint8_t>('a' + byte - 1))}));
  } else if (byte >= 0x20 && byte <= 0x7E) {
    out.push_back(Key({byte, ScanOf(byte)}));
  }
  // NUL is no key: dropped. Bytes from 80h never come here.
}

// The stand-in keyboard's character code for a letter beyond ASCII: its
// code page 437 byte, 0 where the code page has none. C1 controls are no
// letters.
std::uint8_t CharacterCodeOf(char32_t letter) {
  if (letter < 0xA0) return 0;
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    if (Cp437ToUnicode(static_cast<std::uint8_t>(byte)) == letter) return static_cast<std::uint8_t>(byte);
  }
  return 0;
}

// Alt with the key of one byte, as the BIOS reports it; nothing when the
// BIOS has no such combination.
std::optional<KeyPair> AltKey(std::uint8_t byte) {
  if (byte >= '1' && byte <= '9') return KeyPair{0, static_cast<std::uint8_t>(0x78 + byte - '1')};
  switch (byte) {
    case '0': return KeyPair{0, 0x81};
    case '-': return KeyPair{0, 0x82};
    case '=': return KeyPair{0, 0x83};
    case ' ': return KeyPair{' ', 0x39};
    case 0x0D: return KeyPair{0, 0x1C};
    case 0x08:
    case 0x7F: return KeyPair{0, 0x0E};
    case 0x09: return KeyPair{0, 0xA5};
    default: break;
  }
  if (byte > 0x20 && byte <= 0x7E) return KeyPair{0, ScanOf(byte)};
  return std::nullopt;
}

enum class Shape { kIncomplete, kKey, kDropped, kBroken };

struct Classified {
  Shape shape = Shape::kIncomplete;
  KeyEvent event;
};

Classified Done(KeyEvent event) { return {Shape::kKey, event}; }
Classified Dropped() { return {Shape::kDropped, {}}; }

// The cursor keys, Home, End and F1-F4 by the final letter that both the
// ESC [ and the ESC O forms end with.
std::optional<std::uint8_t> FinalLetterScan(std::uint8_t last) {
  switch (last) {
    case 'A': case 'a': return kUp;
    case 'B': case 'b': return kDown;
    case 'C': case 'c': return kRight;
    case 'D': case 'd': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'P': case 'Q': case 'R': case 'S': return static_cast<std::uint8_t>(kF1 + last - 'P');
    default: return std::nullopt;
  }
}

// ESC [ ... final: cursor keys by their final letter, the editing and
// function keys by their number with ~ (or rxvt's $ ^ @); modifiers after a
// semicolon are ignored, so Ctrl-Up is Up.
Classified ControlSequence(std::string_view held) {
  const std::uint8_t last = static_cast<std::uint8_t>(held.back());
  if (held.size() == 2) return {};
  if (held[2] == '[') {  // linux console: ESC [ [ A..E are F1..F5
    if (held.size() == 3) return {};
    if (last >= 'A' && last <= 'E') return Done(Extended(static_cast<std::uint8_t>(kF1 + last - 'A')));
    return {Shape::kBroken, {}};
  }
  if (last >= 0x30 && last <= 0x3F) return {};             // parameters
  if (last >= 0x20 && last <= 0x2F && last != '$') return {};  // intermediates
  if (last < 0x20 || last > 0x7E) return {Shape::kBroken, {}};

  int number = 0;
  for (const char c : held.substr(2, held.size() - 3)) {
    if (c == ';') break;
    if (c >= '0' && c <= '9') number = number * 10 + (c - '0');
  }
  if (const auto scan = FinalLetterScan(last)) return Done(Extended(*scan));
  switch (last) {
    case 'Z': return Done(Extended(0x0F));  // Shift-Tab
    case '~': case '$': case '^': case '@': break;
    default: return Dropped();
  }
  switch (number) {
    case 1: case 7: return Done(Extended(kHome));
    case 2: return Done(Extended(kInsert));
    case 3: return Done(Extended(kDelete));
    case 4: case 8: return Done(Extended(kEnd));
    case 5: return Done(Extended(kPageUp));
    case 6: return Done(Extended(kPageDown));
    case 11: case 12: case 13: case 14: case 15:
      return Done(Extended(static_cast<std::uint8_t>(kF1 + number - 11)));
    case 17: case 18: case 19: case 20: case 21:
      return Done(Extended(static_cast<std::uint8_t>(kF6 + number - 17)));
    case 23: return Done(Extended(kF11));
    case 24: return Done(Extended(kF12));
    default: return Dropped();
  }
}

// ESC O final: the keypad-transmit forms of the cursor and F1-F4 keys, and
// the keypad in application mode.
Classified SingleShift(std::string_view held) {
  if (held.size() == 2) return {};
  const std::uint8_t last = static_cast<std::uint8_t>(held.back());
  if ((last >= '0' && last <= '9') || last == ';') return {};  // a modifier
  if (const auto scan = FinalLetterScan(last)) return Done(Extended(*scan));
  if (last == 'M') return Done(Key(kEnter));
  // Keypad * + , - . / and 0-9 with their keypad scan codes.
  constexpr std::string_view kKeypad = "*+,-./0123456789";
  constexpr std::uint8_t kKeypadScan[] = {0x37, 0x4E, 0x53, 0x4A, 0x53, 0x35, 0x52, 0x4F,
                                          0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
  if (last >= 'j' && last <= 'y') {
    const auto i = static_cast<std::size_t>(last - 'j');
    return Done(Key({static_cast<std::uint8_t>(kKeypad[i]), kKeypadScan[i]}));
  }
  if (last < 0x20 || last > 0x7E) return {Shape::kBroken, {}};
  return Dropped();
}

Classified Classify(std::string_view held) {
  switch (held[1]) {
    case '[': return ControlSequence(held);
    case 'O': return SingleShift(held);
    default: break;
  }
  if (auto key = AltKey(static_cast<std::uint8_t>(held[1]))) return Done(Key(*key));
  return {Shape::kBroken, {}};
}

}  // namespace

KeyDecoder::KeyDecoder(std::span<const KeySequence> terminal_keys, const TerminalCharset& charset)
    : charset_kind_(charset.kind()) {
  for (std::size_t i = 0; i < typed_.size(); ++i) typed_[i] = charset.TypedCharacter(static_cast<std::uint8_t>(0x80 + i));
  for (const KeySequence& key : terminal_keys) {
    if (key.bytes.size() >= 2 && key.bytes.size() <= kMaxSequence &&
        static_cast<std::uint8_t>(key.bytes[0]) == kEsc) {
      terminal_keys_.push_back(key);
    }
  }
}

std::vector<KeyEvent> KeyDecoder::Feed(std::span<const std::uint8_t> bytes) {
  std::vector<KeyEvent> out;
  for (const std::uint8_t byte : bytes) FeedByte(byte, out);
  return out;
}

std::vector<KeyEvent> KeyDecoder::TimePassed() {
  std::vector<KeyEvent> out;
  Resolve(out);
  return out;
}

void KeyDecoder::Resolve(std::vector<KeyEvent>& out) {
  skipping_ = false;
  if (held_.size() == 1) {
    out.push_back(Key(kEscape));
  } else if (held_.size() == 2) {
    // Esc then one key: that key with Alt (Esc [ is Alt-[).
    if (auto key = AltKey(static_cast<std::uint8_t>(held_[1]))) out.push_back(Key(*key));
  }
  held_.clear();
}

bool KeyDecoder::MatchTerminalKeys(bool& complete, std::uint8_t& scan) const {
  bool prefix = false;
  complete = false;
  for (const KeySequence& key : terminal_keys_) {
    if (key.bytes == held_) {
      complete = true;
      scan = key.scan;
      return true;
    }
    if (key.bytes.size() > held_.size() && key.bytes.compare(0, held_.size(), held_) == 0) prefix = true;
  }
  return prefix;
}

bool KeyDecoder::FeedLetter(std::uint8_t byte, std::vector<KeyEvent>& out) {
  // A letter is typed as the character it is, whatever the terminal's Alt
  // does: only Esc then x is Alt-X.
  const auto letter = [&out](char32_t code) {
    if (const std::uint8_t character = CharacterCodeOf(code)) out.push_back(Key({character, 0}));
  };
  if (utf8_left_ > 0) {
    if ((byte & 0xC0) == 0x80) {
      utf8_code_ = (utf8_code_ << 6) | (byte & 0x3Fu);
      if (--utf8_left_ == 0) letter(utf8_code_);
      return true;
    }
    utf8_left_ = 0;  // a cut character is dropped; the byte starts afresh
  }
  if (byte < 0x80) return false;
  switch (charset_kind_) {
    case TerminalCharset::Kind::kSingleByte:
      letter(typed_[byte - 0x80u]);
      return true;
    case TerminalCharset::Kind::kMultiByte:
      return true;  // no letter of such a charset is on the stand-in keyboard
    case TerminalCharset::Kind::kUtf8:
      break;
  }
  if (byte >= 0xC2 && byte <= 0xDF) {
    utf8_left_ = 1;
    utf8_code_ = byte & 0x1Fu;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    utf8_left_ = 2;
    utf8_code_ = byte & 0x0Fu;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    utf8_left_ = 3;
    utf8_code_ = byte & 0x07u;
  }
  // Other bytes from 80h cannot start a UTF-8 character: dropped.
  return true;
}

void KeyDecoder::FeedByte(std::uint8_t byte, std::vector<KeyEvent>& out) {
  if (skipping_) {
    // The rest of an overlong sequence, up to its final byte, is dropped.
    if (byte >= 0x20 && byte <= 0x3F) return;
    skipping_ = false;
    if (byte >= 0x40 && byte <= 0x7E) return;
  }
  if (held_.empty()) {
    if (FeedLetter(byte, out)) return;
    if (byte == kEsc) {
      held_.push_back(static_cast<char>(byte));
    } else {
      DecodeByte(byte, out);
    }
    return;
  }
  if (held_.size() == 1 && byte == kEsc) {
    // Esc twice: the first stands alone, the second may start something.
    out.push_back(Key(kEscape));
    return;
  }
  held_.push_back(static_cast<char>(byte));

  bool complete = false;
  std::uint8_t scan = 0;
  const bool terminal_prefix = MatchTerminalKeys(complete, scan);
  if (complete) {
    out.push_back(Extended(scan));
    held_.clear();
    return;
  }
  const Classified classified = Classify(held_);
  if (classified.shape == Shape::kKey && !terminal_prefix) {
    out.push_back(classified.event);
    held_.clear();
    return;
  }
  if (terminal_prefix || classified.shape == Shape::kIncomplete) {
    if (held_.size() >= kMaxSequence) {  // too long to be a key
      skipping_ = classified.shape == Shape::kIncomplete;
      held_.clear();
    }
    return;
  }
  if (classified.shape == Shape::kDropped) {
    held_.clear();
    return;
  }
  // A byte that no sequence continues with: what came before was Esc alone
  // (or a cut sequence, dropped), and the byte starts afresh.
  if (held_.size() == 2) out.push_back(Key(kEscape));
  held_.clear();
  FeedByte(byte, out);
}

}  // namespace host
