// Feeds arbitrary bytes to the Base64 decoder and compares it with a plain reading of the
// rules (RFC 4648, section 4, CR and LF skipped, leftover bits allowed); whatever it
// accepts must encode back to the same text, and any bytes must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/base64.hpp"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// One group of four characters at a time, written for clarity rather than speed.
std::optional<std::string> referenceDecode(std::string_view text) {
  std::string s = withoutLineBreaks(text);
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::string_view group = std::string_view(s).substr(i, 4);
    std::size_t pad = 0;
    while (pad < 4 && group[3 - pad] == '=') ++pad;
    if (pad > 2 || (pad > 0 && i + 4 != s.size())) return std::nullopt;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      auto at = kAlphabet.find(group[k]);
      if (at == std::string_view::npos) return std::nullopt;
      bits |= static_cast<std::uint32_t>(at) << (18 - 6 * k);
    }
    for (std::size_t k = 0; k < 3 - pad; ++k)
      out += static_cast<char>((bits >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Any bytes: decode(encode(x)) == x, and the encoding has no line breaks.
  std::string encoded = ferrox::base64Encode(bytes);
  if (encoded.size() != (size + 2) / 3 * 4) std::abort();
  if (ferrox::base64Decode(encoded) != std::optional<std::string>(bytes)) std::abort();

  // The same bytes as text: the decoder agrees with the reference, accepting and refusing.
  auto decoded = ferrox::base64Decode(bytes);
  if (decoded != referenceDecode(bytes)) std::abort();
  if (decoded) {
    // What it accepted encodes back to the same text, up to the leftover bits of the last
    // character before the padding.
    std::string stripped = withoutLineBreaks(bytes);
    std::string again = ferrox::base64Encode(*decoded);
    if (again.size() != stripped.size()) std::abort();
    std::size_t padding = stripped.find('=');
    if (padding == std::string::npos) {
      if (again != stripped) std::abort();  // no padding, no leftover bits
    } else {
      if (again.compare(0, padding - 1, stripped, 0, padding - 1) != 0) std::abort();
      if (again.compare(padding, std::string::npos, stripped, padding, std::string::npos) != 0)
        std::abort();
    }
    if (ferrox::base64Decode(again) != decoded) std::abort();
  }
  return 0;
}
