#pragma once
// A small JSON reader and writer for the tunnel messages, the service's answers and
// the settings file. parse() builds a document tree that readers of records pick
// members out of by name; Reader walks the text once and builds only what it is asked
// for, for messages too large to hold as a tree.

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

// A string literal checked by Reader::scanString: the text between its quotes, and
// whether that text is already its own decoded content (no escapes, ASCII only).
struct RawString {
  std::string_view text;
  bool plain = true;
};

// A pull reader over JSON text that builds only what it is asked for: a caller walks the
// values it wants and skips the rest, which is checked but never stored. Same syntax
// rules, string decoding and error texts as parse(); once a call fails the reader is
// spent.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // The kind of the next value, after white space; fails at the end of the text or at a
  // character that begins no value.
  Result<Kind> peek();
  // Checks the next value, however large or deep, without building it.
  Result<void> skip();

  Result<void> readNull();
  Result<bool> readBool();
  // The literal as written, a view into the text.
  Result<std::string_view> readNumber();
  // Replaces `out` with the decoded string.
  Result<void> readString(std::string& out);
  // Checks the next string without decoding it.
  Result<RawString> scanString();

  // After peek() gave Object: consumes "{"; then nextMember() until it gives false.
  Result<void> enterObject();
  // Reads the next key (decoded into `key`) and its colon; false at the closing brace.
  Result<bool> nextMember(std::string& key);
  // After peek() gave Array: consumes "["; then nextItem() until it gives false.
  Result<void> enterArray();
  // True when another element follows (the caller then reads or skips it).
  Result<bool> nextItem();

  // White space only until the end of the text.
  Result<void> finish();
  // True when nothing but white space is left.
  bool atEnd();
  // The first byte not yet read; after peek(), the first byte of the next value.
  const char* position() const { return reinterpret_cast<const char*>(p_); }

  // The decoded content of a string that scanString() checked.
  static void decode(const RawString& raw, std::string& out);

 private:
  using Bytes = const unsigned char*;

  void skipSpace();
  Error invalid(std::string_view context) const;
  Result<void> literal(std::string_view word);
  Result<char32_t> hex4();
  Result<void> escape(std::string& out);
  Result<void> open();
  void close();
  Result<bool> nextKey();
  Result<void> colon();

  Bytes p_;
  Bytes end_;
  int depth_ = 0;
  bool first_ = false;  // just inside a bracket: no comma expected before the next item
};

// "null", "boolean", "number", "string", "array" or "object", for messages.
std::string_view kindName(Kind kind);

// The last member whose key equals `key` exactly or ignoring ASCII letter case;
// nullptr when there is none or `object` is not an object.
const Value* findMember(const Value& object, std::string_view key);

// An integer literal within the signed 64-bit range; nullopt for 3000.5, 1e3, values
// out of range and non-numbers.
std::optional<std::int64_t> toInt64(const Value& number);
std::optional<std::int64_t> toInt64(std::string_view literal);

// Appends `text` as a JSON string literal. Escapes " and \, control bytes, < > & and
// U+2028/U+2029; writes \ufffd for each byte that is not part of valid UTF-8, so the
// output is always valid UTF-8.
void appendString(std::string& out, std::string_view text);
std::string quote(std::string_view text);
// True when appendString would write `text` between its quotes unchanged.
bool writesAsIs(std::string_view text);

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
