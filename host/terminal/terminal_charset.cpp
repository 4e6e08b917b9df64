#include "host/terminal/terminal_charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "host/terminal/cp437.h"

namespace host {

namespace {

// The C locale's charset, as glibc names it.
constexpr const char* kAscii = "ANSI_X3.4-1968";
// iconv's side of every conversion: one code point, four bytes, low first.
constexpr const char* kUtf32 = "UTF-32LE";

bool IsUtf8Name(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c == '-' || c == '_') continue;
    folded += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return folded == "UTF8";
}

std::string Utf8Of(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

std::string Utf32Of(char32_t code) {
  std::string out(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
  return out;
}

// One iconv conversion, closed with the object.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from) : handle_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (valid()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // The bytes of one whole character, from the initial shift state and back
  // to it; nothing when the target lacks the character.
  std::optional<std::string> Convert(std::string_view in) const {
    iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    std::array<char, 32> out{};
    char* in_next = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    char* out_next = out.data();
    std::size_t out_left = out.size();
    if (iconv(handle_, &in_next, &in_left, &out_next, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) {
      return std::nullopt;
    }
    if (iconv(handle_, nullptr, nullptr, &out_next, &out_left) == static_cast<std::size_t>(-1)) return std::nullopt;
    return std::string(out.data(), out_next);
  }

 private:
  iconv_t handle_;
};

bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

// Whether a charset's bytes for one character may go to the terminal: no
// C0 control or DEL in any of them (a stateful charset's shifts are such),
// and in an 8-bit charset no C1 control either.
bool MayShow(std::string_view bytes, TerminalCharset::Kind kind) {
  if (bytes.empty()) return false;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (kind == TerminalCharset::Kind::kSingleByte && byte >= 0x80 && byte < 0xA0) return false;
  }
  return true;
}

// Calls visit with each character of UTF-8 text, or nullopt for each
// stretch of bytes that is no UTF-8 character (overlong forms, surrogates
// and cut sequences included).
template <class Visit>
void ForEachCharacter(std::string_view text, Visit visit) {
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80                    ? 1
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
    if (length == 0) {
      visit(std::optional<char32_t>());
      ++i;
      continue;
    }
    char32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
    std::size_t taken = 1;
    for (; taken < static_cast<std::size_t>(length) && i + taken < text.size(); ++taken) {
      const auto next = static_cast<unsigned char>(text[i + taken]);
      if ((next & 0xC0) != 0x80) break;
      code = (code << 6) | (next & 0x3Fu);
    }
    const bool whole = taken == static_cast<std::size_t>(length);
    if (!whole || code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      visit(std::optional<char32_t>());
    } else {
      visit(std::optional<char32_t>(code));
    }
    i += taken;
  }
}

// The charset a locale's name gives after its dot ("cs_CZ.ISO-8859-2@euro"
// gives ISO-8859-2); ASCII when it gives none.
std::string CodesetInName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return kAscii;
  const std::string_view codeset = name.substr(dot + 1, name.find('@', dot) - dot - 1);
  return codeset.empty() ? std::string(kAscii) : std::string(codeset);
}

// The locale's name as the variables give it for the character type.
std::string UserLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

}  // namespace

TerminalCharset::TerminalCharset() {
  for (std::size_t byte = 0; byte < glyphs_.size(); ++byte) {
    glyphs_[byte] = std::string(Cp437ToUtf8(static_cast<std::uint8_t>(byte)));
  }
}

TerminalCharset TerminalCharset::ForUserLocale() {
  // newlocale with "" reads the variables as setlocale would, but changes
  // nothing: the program's own locale stays C.
  const locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return Named(CodesetInName(UserLocaleName()));
  const std::string codeset = nl_langinfo_l(CODESET, user);
  freelocale(user);
  return Named(codeset);
}

TerminalCharset TerminalCharset::Named(std::string_view codeset) {
  TerminalCharset charset;
  if (IsUtf8Name(codeset)) return charset;
  std::string name(codeset);
  if (!Converter(name, kUtf32).valid()) name = kAscii;
  const Converter to_charset(name, kUtf32);
  charset.name_ = name;

  bool several_bytes = false;
  std::array<std::optional<std::string>, 256> converted;
  for (std::size_t byte = 0; byte < converted.size(); ++byte) {
    converted[byte] = to_charset.Convert(Utf32Of(Cp437ToUnicode(static_cast<std::uint8_t>(byte))));
    if (converted[byte] && converted[byte]->size() > 1) several_bytes = true;
  }
  charset.kind_ = several_bytes ? Kind::kMultiByte : Kind::kSingleByte;
  for (std::size_t byte = 0; byte < converted.size(); ++byte) {
    const bool shown = converted[byte] && MayShow(*converted[byte], charset.kind_);
    charset.glyphs_[byte] = shown ? *converted[byte] : std::string("?");
  }

  charset.typed_.fill(0);
  if (charset.kind_ == Kind::kSingleByte) {
    const Converter from_charset(kUtf32, name);
    for (std::size_t i = 0; i < charset.typed_.size(); ++i) {
      const std::optional<std::string> code = from_charset.Convert(std::string(1, static_cast<char>(0x80 + i)));
      if (!code || code->size() != 4) continue;
      char32_t value = 0;
      for (std::size_t b = 0; b < 4; ++b) value |= static_cast<char32_t>(static_cast<unsigned char>((*code)[b])) << (8 * b);
      if (!IsControl(value)) charset.typed_[i] = value;
    }
  }
  return charset;
}

std::string TerminalCharset::Text(std::string_view utf8) const {
  std::optional<Converter> to_charset;
  if (kind_ != Kind::kUtf8) to_charset.emplace(name_, kUtf32);
  std::string out;
  ForEachCharacter(utf8, [&](std::optional<char32_t> code) {
    if (!code) {
      out += '?';
    } else if (IsControl(*code)) {
      out += ' ';
    } else if (*code < 0x80) {
      out += static_cast<char>(*code);
    } else if (kind_ == Kind::kUtf8) {
      out += Utf8Of(*code);
    } else {
      const std::optional<std::string> bytes = to_charset->Convert(Utf32Of(*code));
      out += bytes && MayShow(*bytes, kind_) ? *bytes : std::string("?");
    }
  });
  return out;
}

}  // namespace host
