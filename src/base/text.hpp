#pragma once
// ASCII text helpers for protocol names and values (header fields, schemes, hosts), which
// compare and fold case byte by byte, independent of any locale.

#include <string>
#include <string_view>

namespace ferrox {

// `text` with the letters A-Z lower-cased; every other byte unchanged.
std::string asciiLower(std::string_view text);

// Equal when letter case is ignored (ASCII letters only).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The two-character escape C, Go and JSON share for a control character ("\\n" for a line
// feed): \b \f \n \r \t, and with `bellAndVertical` also \a and \v, which JSON lacks.
// nullptr for any other character.
inline const char* shortEscape(char32_t c, bool bellAndVertical) {
  switch (c) {
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\a': return bellAndVertical ? "\\a" : nullptr;
    case '\v': return bellAndVertical ? "\\v" : nullptr;
    default: return nullptr;
  }
}

// The value of a hexadecimal digit of either letter case; -1 for any other byte.
constexpr int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two hexadecimal digits of `byte`, in lower case, or with `upper` in upper
// case.
inline void appendHexByte(std::string& out, unsigned char byte, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

// A control byte: below 0x20, or DEL (0x7F).
constexpr bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether `text` holds a control byte.
bool hasControlByte(std::string_view text);

// `text` without leading and trailing bytes from `blanks`.
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t");

}  // namespace ferrox
