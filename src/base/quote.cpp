#include "base/quote.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace ferrox {
namespace {

struct Range {
  std::uint32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "base/print_ranges.inc"
};

bool isPrintable(std::uint32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](std::uint32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

// Decodes one UTF-8 sequence at the start of `s`. Returns the width, or 0 when the first
// byte does not start a valid, shortest-form encoding of a scalar value.
std::size_t decodeRune(std::string_view s, std::uint32_t& rune) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t width;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, min = 0x80, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, min = 0x800, rune = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < width) return 0;
  for (std::size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return width;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    std::uint32_t r = 0;
    std::size_t width = decodeRune(text, r);
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    std::string_view encoded = text.substr(0, width);
    text.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintable(r)) {
      out += encoded;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x80) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t r = 0;
    std::size_t width = decodeRune(text, r);
    if (width == 0) {
      auto b = static_cast<unsigned char>(text[0]);
      if (b >= 0x80 && b <= 0x9F) {
        out += "\\x";
        appendHex(out, b, 2);
      } else {
        out += text[0];
      }
      text.remove_prefix(1);
      continue;
    }
    if ((r < 0x20 && r != '\t') || (r >= 0x80 && r <= 0x9F)) {
      out += r < 0x20 ? "\\x" : "\\u00";
      appendHex(out, r, 2);
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
  return out;
}

}  // namespace ferrox
