#include "protocol/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace ferrox {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = makeDecodeTable();

bool hasLineBreak(std::string_view text) {
  return std::memchr(text.data(), '\n', text.size()) != nullptr ||
         std::memchr(text.data(), '\r', text.size()) != nullptr;
}

// Copies `text` without its CR and LF bytes.
std::string withoutLineBreaks(std::string_view text) {
  std::string out(text.size(), '\0');
  char* o = out.data();
  for (char c : text) {
    *o = c;
    o += c != '\r' && c != '\n';
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string compact;
  if (hasLineBreak(text)) {
    compact = withoutLineBreaks(text);
    text = compact;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t groups = text.size() / 4;
  std::string out(groups * 3, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());

  // Every group but the last has no padding; check validity once per group.
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4) {
    std::uint8_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (c << 6) | d;
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }

  // The last group: "xxxx", "xxx=" or "xx==".
  std::size_t pad = in[3] == '=' ? (in[2] == '=' ? 2 : 1) : 0;
  std::uint8_t a = kDecode[in[0]], b = kDecode[in[1]];
  std::uint8_t c = pad >= 2 ? 0 : kDecode[in[2]];
  std::uint8_t d = pad >= 1 ? 0 : kDecode[in[3]];
  if ((a | b | c | d) & 0x80) return std::nullopt;
  std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (c << 6) | d;
  *o++ = static_cast<unsigned char>(v >> 16);
  if (pad < 2) *o++ = static_cast<unsigned char>(v >> 8);
  if (pad < 1) *o++ = static_cast<unsigned char>(v);
  out.resize(out.size() - pad);
  return out;
}

}  // namespace ferrox
