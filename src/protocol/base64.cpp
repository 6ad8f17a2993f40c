#include "protocol/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ferrox {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits, so three bytes take two lookups.
constexpr std::array<char, 8192> makePairTable() {
  std::array<char, 8192> table{};
  for (int i = 0; i < 4096; ++i) {
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 63];
  }
  return table;
}
constexpr auto kPairs = makePairTable();

// One table per position in a group of four, each value already shifted into place;
// a character outside the alphabet sets bits above the 24 of a group.
constexpr std::uint32_t kBad = 0xFF000000u;
constexpr std::array<std::uint32_t, 256> makeDecodeTable(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (auto& entry : table) entry = kBad;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return table;
}
constexpr auto kDecode0 = makeDecodeTable(18);
constexpr auto kDecode1 = makeDecodeTable(12);
constexpr auto kDecode2 = makeDecodeTable(6);
constexpr auto kDecode3 = makeDecodeTable(0);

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

// Decodes text without line breaks.
bool decodeCompact(std::string& out, std::string_view text) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t groups = text.size() / 4;
  out.resize(groups * 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data());

  // Every group but the last has no padding; one check for all of them at the end.
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    std::uint32_t v = kDecode0[in[0]] | kDecode1[in[1]] | kDecode2[in[2]] | kDecode3[in[3]];
    bad |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }

  // The last group: "xxxx", "xxx=" or "xx==".
  std::size_t pad = in[3] == '=' ? (in[2] == '=' ? 2 : 1) : 0;
  std::uint32_t v = kDecode0[in[0]] | kDecode1[in[1]] | (pad >= 2 ? 0 : kDecode2[in[2]]) |
                    (pad >= 1 ? 0 : kDecode3[in[3]]);
  bad |= v;
  if (bad & kBad) {
    out.clear();
    return false;
  }
  o[0] = static_cast<unsigned char>(v >> 16);
  if (pad < 2) o[1] = static_cast<unsigned char>(v >> 8);
  if (pad < 1) o[2] = static_cast<unsigned char>(v);
  out.resize(out.size() - pad);
  return true;
}

}  // namespace

#if defined(__x86_64__)
namespace {

// Twelve bytes to sixteen characters per step with SSSE3 (Wojciech Mula's method): the
// bytes of each group are spread over a 32-bit lane, two multiplications move the four
// 6-bit values into bytes of their own, and a 16-entry table gives each range of values
// the offset that turns it into its character. Returns how many bytes it encoded, a
// multiple of 12; it loads 16 bytes at a time and leaves the last ones to the caller.
__attribute__((target("ssse3"))) std::size_t encodeSsse3(const unsigned char* in, std::size_t size,
                                                         char* out) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= size; i += 12, out += 16) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    __m128i high =
        _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    __m128i low =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    __m128i values = _mm_or_si128(high, low);  // one 6-bit value per byte
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    __m128i chars = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
  }
  return i;
}

// Set while static objects are constructed; the CPU model is read first, as that may not
// have happened yet.
const bool kHaveSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

}  // namespace
#endif

void base64EncodeTo(std::string& out, std::string_view bytes) {
  std::size_t start = out.size();
  out.resize(start + 4 * ((bytes.size() + 2) / 3));
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + start;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHaveSsse3) {
    i = encodeSsse3(in, bytes.size(), o);
    o += i / 3 * 4;
  }
#endif
  // Six bytes at a time from one 8-byte load; its last two bytes wait for the next round.
  for (; i + 8 <= bytes.size(); i += 6, o += 8) {
    std::uint64_t v;
    std::memcpy(&v, in + i, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(o, &kPairs[2 * ((v >> 52) & 0xFFF)], 2);
    std::memcpy(o + 2, &kPairs[2 * ((v >> 40) & 0xFFF)], 2);
    std::memcpy(o + 4, &kPairs[2 * ((v >> 28) & 0xFFF)], 2);
    std::memcpy(o + 6, &kPairs[2 * ((v >> 16) & 0xFFF)], 2);
  }
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &kPairs[2 * (v & 0xFFF)], 2);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64EncodeTo(out, bytes);
  return out;
}

bool base64DecodeTo(std::string& out, std::string_view text) {
  if (hasLineBreak(text)) return decodeCompact(out, withoutLineBreaks(text));
  return decodeCompact(out, text);
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out;
  if (!base64DecodeTo(out, text)) return std::nullopt;
  return out;
}

}  // namespace ferrox
