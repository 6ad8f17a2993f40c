/*
 * Compares, folds, scans and trims text byte by byte. Case folding in both asciiLower and
 * equalsIgnoreCase goes through lowerByte, so they agree on which letters match.
 */
#include "base/text.hpp"

#include <algorithm>

namespace ferrox {

namespace {

char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerByte);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test must come first, since std::equal reads as many bytes from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerByte(x) == lowerByte(y);
         });
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return isControlByte(static_cast<unsigned char>(c)); });
}

std::string_view trimmed(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  // Text that is empty or all blanks ends here; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  // The result is a view into the caller's text and must not outlive it. For " ab " it starts at 1
  // with length 2 - 1 + 1 = 2.
  return text.substr(first, last - first + 1);
}

}  // namespace ferrox
