// Feeds arbitrary bytes to the JSON reader and checks what it promises: no crash, string
// contents always valid UTF-8, and the writer's output reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json.hpp"

namespace {

using ferrox::json::Kind;
using ferrox::json::Value;

bool validUtf8(std::string_view s) {
  // Valid exactly when writing it needs no \ufffd and reading it back keeps it.
  auto back = ferrox::json::parse(ferrox::json::quote(s));
  return back && back->text == s;
}

void check(const Value& v, int depth) {
  if (depth > ferrox::json::kMaxDepth + 1) std::abort();
  switch (v.kind) {
    case Kind::String:
      if (!validUtf8(v.text)) std::abort();
      break;
    case Kind::Array:
      for (const auto& item : v.items) check(item, depth + 1);
      break;
    case Kind::Object:
      for (const auto& [key, member] : v.members) {
        if (!validUtf8(key)) std::abort();
        check(member, depth + 1);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = ferrox::json::parse(text);
  auto first = ferrox::json::parseFirst(text);
  if (whole && !first) std::abort();  // a whole document always has a first value
  if (whole) check(*whole, 0);
  if (first) check(*first, 0);
  return 0;
}
