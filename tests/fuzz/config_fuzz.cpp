// Feeds arbitrary bytes to the settings reader. Whatever it reads must be written and read
// back to the same record, and a record built from the bytes must survive the file format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "account/config.hpp"
#include "protocol/json.hpp"

namespace {

bool validUtf8(std::string_view s) {
  auto back = ferrox::json::parse(ferrox::json::quote(s));
  return back && back->text == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  ferrox::Config read = ferrox::decodeConfig(text);
  std::string file = ferrox::encodeConfig(read);
  if (ferrox::decodeConfig(file) != read) std::abort();
  if (ferrox::encodeConfig(ferrox::decodeConfig(file)) != file) std::abort();
  if (file.empty() || file.back() != '}') std::abort();  // no final newline

  // A record of our own: eight bytes of port, then the key and the server split at a NUL.
  if (size >= 8) {
    ferrox::Config built;
    std::memcpy(&built.Port, data, 8);
    std::string_view rest = text.substr(8);
    auto nul = rest.find('\0');
    built.APIKey = std::string(rest.substr(0, nul));
    if (nul != std::string_view::npos) built.ServerURL = std::string(rest.substr(nul + 1));
    ferrox::Config back = ferrox::decodeConfig(ferrox::encodeConfig(built));
    if (back.Port != built.Port) std::abort();
    // Text that is not UTF-8 is written with U+FFFD in place of its bad bytes.
    if (validUtf8(built.APIKey) && back.APIKey != built.APIKey) std::abort();
    if (validUtf8(built.ServerURL) && back.ServerURL != built.ServerURL) std::abort();
    if (built.APIKey.empty() != back.APIKey.empty()) std::abort();
  }
  return 0;
}
