/*
 * Escapes text in two ways, both by decoding one UTF-8 character at a time from the front of a
 * shrinking view. quoted decides by a table of printable ranges and escapes whatever falls outside
 * it, while terminalSafe changes only control characters and leaves other bytes alone. Both
 * consume at least one byte on every turn, even on invalid input, which is what ends their loops.
 */
#include "base/quote.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"

namespace ferrox {
namespace {

// Both ends are inclusive.
struct Range {
  std::uint32_t lo, hi;
};

// The binary search in isPrintable needs these ranges in ascending order and without overlap.
constexpr Range kPrintable[] = {
#include "base/print_ranges.inc"
};

bool isPrintable(std::uint32_t r) {
  // Finds the first range that starts after `r`; only the one before it can contain `r`, and there
  // is none when `r` precedes the whole table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](std::uint32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

// `digits` is 2, 4 or 8.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  // Goes from the highest byte down: 4 digits use shifts 8 and 0, so 0x85 becomes "0085".
  for (int shift = (digits - 2) * 4; shift >= 0; shift -= 8)
    appendHexByte(out, static_cast<unsigned char>(value >> shift));
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t r = 0;
    std::size_t width = decodeUtf8(text, r);
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Only one byte is dropped, so decoding restarts at the next: the surrogate ED A0 80 yields
      // three separate escapes.
      text.remove_prefix(1);
      continue;
    }
    std::string_view encoded = text.substr(0, width);
    text.remove_prefix(width);
    // Comes before the printable test, which would otherwise copy these two unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintable(r)) {
      out += encoded;
      continue;
    }
    if (const char* escape = shortEscape(r, /*bellAndVertical=*/true)) {
      out += escape;
      continue;
    }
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
  out += '"';
  return out;
}

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Printable ASCII and tabs, nearly all of a log line, are copied a run at a time.
    std::size_t run = 0;
    for (; run < text.size(); ++run) {
      const auto c = static_cast<unsigned char>(text[run]);
      if ((c < 0x20 || c > 0x7F) && c != '\t') break;
    }
    if (run > 0) {
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    char32_t r = 0;
    std::size_t width = decodeUtf8(text, r);
    if (width == 0) {
      auto b = static_cast<unsigned char>(text[0]);
      // Reached only for bytes outside a valid sequence; the 0x9B inside a valid arrow or dash is
      // consumed with its character.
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
