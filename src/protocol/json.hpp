#pragma once
// A small JSON reader and writer for the tunnel messages, the service's answers and
// the settings file. The reader builds a document tree; readers of records then pick
// members out of it by name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ferrox::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: decoded content, always valid UTF-8; Number: the literal as written
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, document order, duplicates kept

  // Defined out of line, where Value is complete: clang with libstdc++ refuses to
  // instantiate the containers of pairs holding Value inside its own definition.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 1000;

// Exactly one value, white space around it allowed; anything else after it is an error.
Result<Value> parse(std::string_view text);
// The first value only; what follows it is not looked at. Empty or blank input gives
// Error("EOF").
Result<Value> parseFirst(std::string_view text);

// "null", "boolean", "number", "string", "array" or "object", for messages.
std::string_view kindName(Kind kind);

// Whether a member named `name` fills the field with the JSON key `key`: equal exactly or
// ignoring ASCII letter case.
bool keyMatches(std::string_view name, std::string_view key);

// The last member whose key equals `key` exactly or ignoring ASCII letter case;
// nullptr when there is none or `object` is not an object.
const Value* findMember(const Value& object, std::string_view key);

// An integer literal within the signed 64-bit range; nullopt for 3000.5, 1e3, values
// out of range and non-numbers.
std::optional<std::int64_t> toInt64(const Value& number);

// Appends `text` as a JSON string literal. Escapes " and \, control bytes, < > & and
// U+2028/U+2029; writes \ufffd for each byte that is not part of valid UTF-8, so the
// output is always valid UTF-8.
void appendString(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Strict record readers: every member matching `key` is read in order (later wins);
// null leaves `out` unchanged; a member of another type is an error naming the key and
// the type found.
Result<void> readString(const Value& object, std::string_view key, std::string& out);
// readString that moves the text out of the tree, for large members read once.
Result<void> takeString(Value& object, std::string_view key, std::string& out);
Result<void> readInt64(const Value& object, std::string_view key, std::int64_t& out);

// Lenient reader for service answers: the last string among the members matching
// `key`; members that are missing, null or of another type count as empty.
std::string stringOrEmpty(const Value& object, std::string_view key);

}  // namespace ferrox::json
