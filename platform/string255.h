#pragma once
// A text of 0 to 255 one-byte characters with its length, as the system's
// texts are everywhere: the reading text, the shaped reading, file names and
// the results of the number formatting.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct String255 {
  static constexpr std::size_t kCapacity = 255;

  std::uint8_t length = 0;
  std::array<char, kCapacity> chars{};

  // A longer source keeps its first 255 characters.
  constexpr String255() = default;
  constexpr String255(std::string_view text) {  // NOLINT: implicit on purpose
    const std::size_t n = text.size() < kCapacity ? text.size() : kCapacity;
    for (std::size_t i = 0; i < n; ++i) chars[i] = text[i];
    length = static_cast<std::uint8_t>(n);
  }
  constexpr String255(const char* text) : String255(std::string_view(text)) {}  // NOLINT

  constexpr std::string_view view() const { return {chars.data(), length}; }
  constexpr std::size_t size() const { return length; }
  constexpr bool empty() const { return length == 0; }
  constexpr char operator[](std::size_t i) const { return chars[i]; }

  friend constexpr bool operator==(const String255& a, const String255& b) {
    return a.view() == b.view();
  }
};

// Appends one character; a full text stays unchanged.
constexpr void AppendChar(String255& text, char c) {
  if (text.length < String255::kCapacity) text.chars[text.length++] = c;
}

// Appends a text; what does not fit is dropped.
constexpr void AppendText(String255& text, std::string_view more) {
  for (char c : more) AppendChar(text, c);
}

constexpr String255 Concat(const String255& a, std::string_view b) {
  String255 result = a;
  AppendText(result, b);
  return result;
}

// Up to count characters from the 1-based index; beyond the end gives fewer or none.
constexpr String255 CopyChars(const String255& text, std::size_t index, std::size_t count) {
  String255 result;
  if (index < 1) index = 1;
  for (std::size_t i = index - 1; i < text.size() && result.size() < count; ++i) {
    AppendChar(result, text[i]);
  }
  return result;
}
