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

// `text` without leading and trailing bytes from `blanks`.
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t");

}  // namespace ferrox
