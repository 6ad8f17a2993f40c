/*
 * Turns JSON text into values by moving a cursor over bytes the caller owns, which must outlive
 * the reader and the views it returns. peek() picks the kind without consuming the value, and
 * build() and skip() both recurse on that answer, one storing what it reads and the other only
 * checking it. Two fields carry the grammar between calls: first_ says whether a comma is due, so
 * each completed value clears it, and depth_ bounds the recursion. The writer works from its own
 * byte table, and the functions that look up members by key run on the finished tree.
 */
#include "protocol/json.hpp"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace ferrox::json {

// Copying and destroying a Value recurse once per nesting level, so the depth limit in
// Reader::open() bounds their stack use for parsed trees too.
Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {

using Bytes = const unsigned char*;

constexpr char32_t kReplacement = 0xFFFD;

// Bytes that a string literal holds as they are: printable ASCII except " and \.
constexpr std::array<bool, 256> makePlainInString() {
  std::array<bool, 256> t{};
  // The range takes in 0x7F, which JSON allows unescaped; only bytes below 0x20 are forbidden in
  // raw form.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kPlainInString = makePlainInString();

// Bytes the writer copies unchanged: printable ASCII except " \ < > &.
constexpr std::array<bool, 256> makePlainOut() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
constexpr auto kPlainOut = makePlainOut();

// How a character appears in an error message: 'x', or an escape for the rest.
std::string describe(unsigned char c) {
  // Without its own case the quote would pass the range test below and print as three quotes in a
  // row.
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string out = "'\\x";
  appendHexByte(out, c);
  return out + "'";
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The first byte at or after `p` that a string literal does not hold as it is (a quote,
// a backslash, a control byte or a byte of 0x80 and above). Many bytes per step: a
// Base64 body is one run of several megabytes, and every header value is a run too.
Bytes plainRun(Bytes p, Bytes end) {
#if defined(__SSE2__)
  // As signed bytes, 0x80 and above are negative: one comparison finds them and the
  // control bytes together.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // The load reads 16 bytes from p, so that many must remain; the table loop at the end takes the
  // shorter tail.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // Bit i of the mask belongs to byte i, so the lowest set bit is the earliest stop: a quote at
    // offset 5 gives mask 0x20 and the result p + 5.
    if (const int mask = _mm_movemask_epi8(stop))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t high = 0x8080808080808080u;
  // Nonzero exactly when some byte of w equals b. The xor turns such a byte into 0, subtracting 1
  // sets its top bit, and ~x discards bytes whose top bit was set before. A borrow may also mark a
  // higher neighbour, so the result tells whether there is a match, not where.
  auto hasByte = [](std::uint64_t w, unsigned char b) {
    std::uint64_t x = w ^ (ones * b);
    return (x - ones) & ~x & high;
  };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // A hit only ends the loop; the byte loop below finds the exact position, which keeps this
    // independent of the machine's byte order.
    if (((w - ones * 0x20) & ~w & high) | (w & high) | hasByte(w, '"') | hasByte(w, '\\')) break;
    p += 8;
  }
#endif
  while (p < end && kPlainInString[*p]) ++p;
  return p;
}

Error truncated() { return Error("unexpected end of JSON input"); }

Error wrongKind(std::string_view key, Kind found, std::string_view wanted) {
  return Error("\"" + std::string(key) + "\" is " +
               (found == Kind::Array || found == Kind::Object ? "an " : "a ") +
               std::string(kindName(found)) + ", not " + std::string(wanted));
}

}  // namespace

Reader::Reader(std::string_view text)
    : p_(reinterpret_cast<Bytes>(text.data())), end_(p_ + text.size()) {}

void Reader::skipSpace() {
  while (p_ < end_ && isSpace(*p_)) ++p_;
}

bool Reader::atEnd() {
  skipSpace();
  return p_ == end_;
}

// Reads *p_, so it may not be called at the end of the text; callers test for that first and
// return truncated() instead.
Error Reader::invalid(std::string_view context) const {
  return Error("invalid character " + describe(*p_) + " " + std::string(context));
}

// Decides on one byte and consumes nothing but white space. "tru" therefore peeks as Bool, and the
// cut-off word is found only when readBool() reads it.
Result<Kind> Reader::peek() {
  skipSpace();
  if (p_ == end_) return truncated();
  switch (*p_) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      if (*p_ == '-' || isDigit(*p_)) return Kind::Number;
      return invalid("looking for beginning of value");
  }
}

// Recurses once per container, and each level passes through open(), so the depth limit stops it
// before the stack runs out.
Result<void> Reader::skip() {
  auto kind = peek();
  if (!kind) return kind.error();
  switch (*kind) {
    case Kind::Object: {
      if (auto r = enterObject(); !r) return r;
      for (;;) {
        auto more = nextKey();
        if (!more) return more.error();
        if (!*more) return {};
        // Keys are checked like any string, but not decoded.
        if (auto key = scanString(); !key) return key.error();
        if (auto r = colon(); !r) return r;
        if (auto r = skip(); !r) return r;
      }
    }
    case Kind::Array: {
      if (auto r = enterArray(); !r) return r;
      for (;;) {
        auto more = nextItem();
        if (!more) return more.error();
        if (!*more) return {};
        if (auto r = skip(); !r) return r;
      }
    }
    case Kind::String: {
      auto s = scanString();
      if (!s) return s.error();
      return {};
    }
    case Kind::Number: {
      auto n = readNumber();
      if (!n) return n.error();
      return {};
    }
    case Kind::Bool: {
      auto b = readBool();
      if (!b) return b.error();
      return {};
    }
    case Kind::Null:
      return readNull();
  }
  return {};
}

// Compares letter by letter so that the message can name the one expected: "nul1" stops at '1',
// expecting 'l'. What follows the word is left to the next call, which rejects the x of "nullx".
Result<void> Reader::literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return truncated();
    if (*p_ != static_cast<unsigned char>(word[i])) {
      return invalid("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
    }
  }
  first_ = false;
  return {};
}

Result<void> Reader::readNull() {
  skipSpace();
  return literal("null");
}

Result<bool> Reader::readBool() {
  skipSpace();
  // Anything but a 't' is tried as "false", so that literal() reports the wrong byte or the end of
  // the text.
  bool value = p_ < end_ && *p_ == 't';
  if (auto r = literal(value ? "true" : "false"); !r) return r.error();
  return value;
}

Result<std::string_view> Reader::readNumber() {
  skipSpace();
  Bytes start = p_;
  auto digits = [&]() -> Result<void> {
    if (p_ == end_) return truncated();
    if (!isDigit(*p_)) return invalid("in numeric literal");
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return {};
  };
  if (p_ < end_ && *p_ == '-') {
    ++p_;
    if (p_ == end_) return truncated();
  }
  // A leading zero is the whole integer part. "01" thus reads as 0, and the 1 is left over for the
  // next call to reject.
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (auto r = digits(); !r) {
    return r.error();
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (auto r = digits(); !r) return r.error();
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (auto r = digits(); !r) return r.error();
  }
  first_ = false;
  return std::string_view(reinterpret_cast<const char*>(start),
                          static_cast<std::size_t>(p_ - start));
}

// Each digit shifts the earlier ones up four bits: 20AC grows through 0x2, 0x20 and 0x20A to
// 0x20AC. On failure the cursor stays on the bad digit for the message.
Result<char32_t> Reader::hex4() {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i, ++p_) {
    if (p_ == end_) return truncated();
    int d = hexDigitValue(*p_);
    if (d < 0) return invalid("in \\u hexadecimal character escape");
    v = (v << 4) | static_cast<char32_t>(d);
  }
  return v;
}

// Steps over the opening quote without checking it, so it may be called only where peek() gave
// String or nextKey() gave true.
Result<void> Reader::readString(std::string& out) {
  skipSpace();
  out.clear();
  ++p_;  // opening quote
  for (;;) {
    Bytes run = p_;
    p_ = plainRun(p_, end_);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return truncated();
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      first_ = false;
      return {};
    }
    if (c == '\\') {
      if (auto r = escape(out); !r) return r;
      continue;
    }
    if (c < 0x20) return invalid("in string literal");
    char32_t rune;
    // A length of 0 means no valid sequence starts here. Only this one byte is replaced and the
    // next is tried afresh, so a cut-off E2 82 becomes two U+FFFD.
    std::size_t n = decodeUtf8(p_, end_, rune);
    if (n == 0) {
      appendUtf8(out, kReplacement);
      ++p_;
    } else {
      out.append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
    }
  }
}

// Accepts and rejects exactly what readString() does. The two must change together, because
// decode() counts on a scanned string being readable.
Result<RawString> Reader::scanString() {
  skipSpace();
  Bytes start = ++p_;  // past the opening quote
  bool plain = true;
  for (;;) {
    p_ = plainRun(p_, end_);
    if (p_ == end_) return truncated();
    unsigned char c = *p_;
    if (c == '"') break;
    plain = false;
    if (c == '\\') {
      // Checked by decoding it into a scratch buffer of at most four bytes.
      std::string scratch;
      if (auto r = escape(scratch); !r) return r.error();
    } else if (c < 0x20) {
      return invalid("in string literal");
    } else {
      ++p_;  // 0x80 and above: never an error, decoding may replace it
    }
  }
  RawString raw{
      std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)),
      plain};
  ++p_;
  first_ = false;
  return raw;
}

// Takes only a `raw` filled by scanString() whose source text is still alive, since the slow path
// reads one byte on either side of the view. Its result is dropped because the scan has already
// passed the same checks.
void Reader::decode(const RawString& raw, std::string& out) {
  if (raw.plain) {
    out.assign(raw.text);
    return;
  }
  // The quotes around the text are part of the message it was scanned from.
  Reader again(std::string_view(raw.text.data() - 1, raw.text.size() + 2));
  (void)again.readString(out);
}

Result<void> Reader::escape(std::string& out) {
  ++p_;  // backslash
  if (p_ == end_) return truncated();
  const char c = static_cast<char>(*p_++);
  // The escapes of one character, and what each stands for.
  constexpr std::string_view kEscapes = "\"\\/bfnrt";
  // Runs parallel to kEscapes, the index found there picking the byte here: 'n' at index 5 gives
  // the line feed. A change to one string needs the same change in the other.
  constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
  if (auto at = kEscapes.find(c); at != std::string_view::npos) {
    out.push_back(kMeanings[at]);
    return {};
  }
  if (c != 'u') {
    // The byte was consumed when c was read; going back puts it under the cursor, where invalid()
    // looks.
    --p_;
    return invalid("in string escape code");
  }
  auto first = hex4();
  if (!first) return first.error();
  char32_t r = *first;
  if (r >= 0xDC00 && r <= 0xDFFF) {
    r = kReplacement;  // a low surrogate on its own
  } else if (r >= 0xD800 && r <= 0xDBFF) {
    // Needs a low surrogate right after it; otherwise it stands for U+FFFD and what
    // follows is read on its own.
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      Bytes save = p_;
      p_ += 2;
      auto second = hex4();
      if (!second) return second.error();
      if (*second >= 0xDC00 && *second <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (*second - 0xDC00);
      } else {
        p_ = save;
        r = kReplacement;
      }
    } else {
      r = kReplacement;
    }
  }
  appendUtf8(out, r);
  return {};
}

Result<void> Reader::open() {
  // Counts before comparing, so 1000 open containers pass and the next one fails.
  if (++depth_ > kMaxDepth) return Error("exceeded max depth");
  ++p_;  // the bracket, which peek() saw
  first_ = true;
  return {};
}

Result<void> Reader::enterObject() {
  skipSpace();
  return open();
}

Result<void> Reader::enterArray() {
  skipSpace();
  return open();
}

// Where a closing bracket was read: the container is a complete value of its parent.
void Reader::close() {
  ++p_;
  --depth_;
  // One flag serves all levels, with no stack: back in the parent, at least this container has
  // been read, so a comma or a closing bracket must come next.
  first_ = false;
}

Result<bool> Reader::nextKey() {
  skipSpace();
  if (p_ == end_) return truncated();
  if (first_) {
    if (*p_ == '}') {
      close();
      return false;
    }
  } else if (*p_ == ',') {
    ++p_;
  } else if (*p_ == '}') {
    close();
    return false;
  } else {
    return invalid("after object key:value pair");
  }
  // Reached for a first key and after a comma alike. A closing brace is no longer accepted here,
  // which is what rejects {"a":1,}.
  skipSpace();
  if (p_ == end_) return truncated();
  if (*p_ != '"') return invalid("looking for beginning of object key string");
  return true;
}

Result<void> Reader::colon() {
  skipSpace();
  if (p_ == end_) return truncated();
  if (*p_ != ':') return invalid("after object key");
  ++p_;
  return {};
}

Result<bool> Reader::nextMember(std::string& key) {
  auto more = nextKey();
  if (!more || !*more) return more;
  if (auto r = readString(key); !r) return r.error();
  if (auto r = colon(); !r) return r.error();
  return true;
}

// Leaves first_ set before a first element; reading or skipping that element clears it. A caller
// that did neither would be told again that an element follows. After a comma nothing more is
// checked here, so the bracket in "[1,]" fails in the next peek().
Result<bool> Reader::nextItem() {
  skipSpace();
  if (p_ == end_) return truncated();
  if (first_) {
    if (*p_ == ']') {
      close();
      return false;
    }
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    return true;
  }
  if (*p_ == ']') {
    close();
    return false;
  }
  return invalid("after array element");
}

Result<void> Reader::finish() {
  skipSpace();
  if (p_ != end_) return invalid("after top-level value");
  return {};
}

namespace {

// Builds the tree of the next value.
Result<void> build(Reader& reader, Value& out) {
  auto kind = reader.peek();
  if (!kind) return kind.error();
  out.kind = *kind;
  switch (*kind) {
    case Kind::Object: {
      if (auto r = reader.enterObject(); !r) return r;
      std::string key;
      for (;;) {
        auto more = reader.nextMember(key);
        if (!more) return more.error();
        if (!*more) return {};
        // Moving from `key` is fine because readString() clears it before the next use. The
        // reference stays valid during the recursion, which adds only to the member's own
        // containers, never to out.members.
        auto& member = out.members.emplace_back(std::move(key), Value());
        if (auto r = build(reader, member.second); !r) return r;
      }
    }
    case Kind::Array: {
      if (auto r = reader.enterArray(); !r) return r;
      for (;;) {
        auto more = reader.nextItem();
        if (!more) return more.error();
        if (!*more) return {};
        if (auto r = build(reader, out.items.emplace_back()); !r) return r;
      }
    }
    case Kind::String:
      return reader.readString(out.text);
    case Kind::Number: {
      auto literal = reader.readNumber();
      if (!literal) return literal.error();
      // Copied, because the tree may outlive the input that the view points into.
      out.text.assign(*literal);
      return {};
    }
    case Kind::Bool: {
      auto b = reader.readBool();
      if (!b) return b.error();
      out.boolean = *b;
      return {};
    }
    case Kind::Null:
      return reader.readNull();
  }
  return {};
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  Value v;
  if (auto r = build(reader, v); !r) return r.error();
  if (auto r = reader.finish(); !r) return r.error();
  return v;
}

Result<Value> parseFirst(std::string_view text) {
  Reader reader(text);
  // Separates an input with nothing in it from one that breaks off: blank text gives "EOF", while
  // {"a": gives the end-of-input error from build().
  if (reader.atEnd()) return Error("EOF");
  Value v;
  if (auto r = build(reader, v); !r) return r.error();
  return v;
}

std::string_view kindName(Kind kind) {
  constexpr std::string_view kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  // The names stand in the order of the Kind enumerators, so a new kind needs its name at the same
  // place.
  const auto at = static_cast<std::size_t>(kind);
  return at < std::size(kNames) ? kNames[at] : "value";
}

const Value* findMember(const Value& object, std::string_view key) {
  if (object.kind != Kind::Object) return nullptr;
  // Walks backwards, so the first match is the last one in the document. The pointer returned
  // holds only while the tree is not changed.
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (equalsIgnoreCase(it->first, key)) return &it->second;
  }
  return nullptr;
}

std::optional<std::int64_t> toInt64(const Value& number) {
  if (number.kind != Kind::Number) return std::nullopt;
  return toInt64(number.text);
}

std::optional<std::int64_t> toInt64(std::string_view s) {
  if (s.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole literal must be used up. 9223372036854775808 sets ec instead of wrapping, and empty
  // text fails the same way.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void appendString(std::string& out, std::string_view text) {
  auto p = reinterpret_cast<Bytes>(text.data());
  auto end = p + text.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (p < end) {
    Bytes run = p;
    while (p < end && kPlainOut[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      char32_t rune;
      std::size_t n = decodeUtf8(p, end, rune);
      if (n == 0) {
        out += "\\ufffd";
        ++p;
      } else if (rune == 0x2028 || rune == 0x2029) {
        out += rune == 0x2028 ? "\\u2028" : "\\u2029";
        p += n;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (const char* escape = shortEscape(c, /*bellAndVertical=*/false)) {
          out += escape;
          break;
        }
        // Other control bytes, and < > &.
        out += "\\u00";
        appendHexByte(out, c);
    }
  }
  out.push_back('"');
}

// False does not mean that escaping is needed: valid UTF-8 beyond ASCII gives false too, although
// appendString() copies most of it unchanged.
bool writesAsIs(std::string_view text) {
  for (char c : text) {
    if (!kPlainOut[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string quote(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

Result<void> readString(const Value& object, std::string_view key, std::string& out) {
  if (object.kind != Kind::Object) return {};
  // Only remembered here and copied after the loop, so a wrong type found later leaves `out`
  // untouched.
  const Value* last = nullptr;
  for (const auto& [name, value] : object.members) {
    if (!equalsIgnoreCase(name, key)) continue;
    if (value.kind == Kind::Null) continue;
    if (value.kind != Kind::String) return wrongKind(key, value.kind, "a string");
    last = &value;
  }
  if (last) out = last->text;
  return {};
}

Result<void> takeString(Value& object, std::string_view key, std::string& out) {
  if (object.kind != Kind::Object) return {};
  Value* last = nullptr;
  for (auto& [name, value] : object.members) {
    if (!equalsIgnoreCase(name, key)) continue;
    if (value.kind == Kind::Null) continue;
    if (value.kind != Kind::String) return wrongKind(key, value.kind, "a string");
    last = &value;
  }
  // Moved only once all matches have passed, so an error leaves the tree whole. On success the
  // member stays in place as a String, but its text may no longer be relied on.
  if (last) out = std::move(last->text);
  return {};
}

Result<void> readInt64(const Value& object, std::string_view key, std::int64_t& out) {
  if (object.kind != Kind::Object) return {};
  for (const auto& [name, value] : object.members) {
    if (!equalsIgnoreCase(name, key)) continue;
    if (value.kind == Kind::Null) continue;
    if (value.kind != Kind::Number) return wrongKind(key, value.kind, "an integer");
    auto v = toInt64(value);
    if (!v) {
      return Error("\"" + std::string(key) + "\" is " + value.text + ", not a 64-bit integer");
    }
    // Assigned inside the loop, unlike in readString(): if a good number is followed by a bad
    // duplicate, `out` has already changed when the error is returned.
    out = *v;
  }
  return {};
}

std::string stringOrEmpty(const Value& object, std::string_view key) {
  if (object.kind != Kind::Object) return {};
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    // The type is tested before the key, so a later match of another type does not hide an earlier
    // string: {"code":"abc","CODE":5} gives "abc", where findMember() would return the 5.
    if (it->second.kind != Kind::String) continue;
    if (equalsIgnoreCase(it->first, key)) return it->second.text;
  }
  return {};
}

}  // namespace ferrox::json
