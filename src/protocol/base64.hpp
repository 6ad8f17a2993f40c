#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).

#include <optional>
#include <string>
#include <string_view>

namespace ferrox {

// No line breaks in the output.
std::string base64Encode(std::string_view bytes);
// Appends the Base64 form of `bytes` to `out`, growing it once.
void base64EncodeTo(std::string& out, std::string_view bytes);

// Strict: CR and LF anywhere are skipped; anything else outside the alphabet, missing
// or misplaced padding, or text after the padding gives nullopt. Leftover bits in the
// last character before the padding need not be zero.
std::optional<std::string> base64Decode(std::string_view text);
// base64Decode into `out`, replacing its content; false for invalid text, which leaves
// `out` empty.
bool base64DecodeTo(std::string& out, std::string_view text);

}  // namespace ferrox
