/*
 * Keeps a command's options in a map from name to typed value and fills them from the argument
 * list. The add functions hand out references into the map's entries and parse() writes to those
 * same entries, so callers read results through the references they already hold. Parsing stops at
 * the first failure, and values stored by earlier arguments stay changed. Arguments behind the
 * point where the options end are kept for rest(), which is empty after help or a failure.
 */
#include "cli/options.hpp"

#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "base/quote.hpp"

namespace ferrox {
namespace {

enum class Kind { Bool, Int, String };

// `kind` tells which of the three value fields is in use; the other two keep their initial values.
struct Option {
  Kind kind = Kind::String;
  std::string description;
  bool boolValue = false;
  std::int64_t intValue = 0;
  std::string stringValue;
  // The default as the listing shows it; empty when it is the kind's empty value.
  std::string defaultClause;
  bool listed = true;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether underscores in an integer literal only separate digits (or follow a base prefix).
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, which lets `0x_1F` pass although `_1` fails.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    // An underscore must follow a digit or the prefix, so `1__0` fails at its second one. A
    // trailing one, as in `1_`, is caught by the final return.
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class IntError { None, Parse, Range };

// Reads a signed 64-bit integer literal: optional sign, then decimal, 0x/0o/0b or a bare
// leading 0 for octal, with single underscores between digits.
IntError parseInt(std::string_view text, std::int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return IntError::Parse;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::Parse;

  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character behind it. A bare `0x` therefore takes the octal path,
    // where `x` has the digit value 33 and is refused.
    char b = s.size() >= 3 ? lower(s[1]) : '\0';
    if (b == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (b == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (b == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // Dropping the zero turns `010` into octal 10, which is 8; a lone `0` leaves no digits and n
      // stays 0.
      base = 8, s.remove_prefix(1);
    }
  }

  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return IntError::Parse;
    }
    if (digit >= base) return IntError::Parse;
    // Overflow is reported as soon as it happens, before any later bad character.
    if (__builtin_mul_overflow(n, std::uint64_t{base}, &n) ||
        __builtin_add_overflow(n, std::uint64_t{digit}, &n)) {
      return IntError::Range;
    }
  }
  // The check needs the original text, since `s` has already lost its sign and prefix.
  if (underscores && !underscoresOK(text)) return IntError::Parse;

  // 2^63 is one more than the largest positive value but exactly the magnitude of the smallest
  // negative one, hence `>=` for one sign and `>` for the other.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && n >= kLimit) return IntError::Range;
  if (negative && n > kLimit) return IntError::Range;
  // `0 - n` wraps in unsigned arithmetic, so n = 2^63 becomes INT64_MIN without a signed overflow.
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return IntError::None;
}

bool parseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The comma expression stores false in `out` and returns true, meaning the text was
    // recognized. Unrecognized text leaves `out` untouched.
    if (s == f) return out = false, true;
  }
  return false;
}

void writeStderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

struct OptionSet::Impl {
  std::string name;
  // Ordered by name, which is also the listing's order; nodes never move, so the
  // references handed out by the add functions stay valid.
  std::map<std::string, Option> options;
  std::vector<std::string> rest;

  // Declaring a name again resets the existing entry, so a reference from the first declaration
  // sees the second one's value if the kinds match.
  Option& add(std::string optionName, Kind kind, std::string description) {
    Option& option = options[std::move(optionName)];
    option = Option{};
    option.kind = kind;
    option.description = std::move(description);
    return option;
  }
};

OptionSet::OptionSet(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
}

// Defined here because unique_ptr can delete Impl only where that type is complete.
OptionSet::~OptionSet() = default;

bool& OptionSet::addBool(std::string name, bool defaultValue, std::string description) {
  Option& option = impl_->add(std::move(name), Kind::Bool, std::move(description));
  option.boolValue = defaultValue;
  if (defaultValue) option.defaultClause = " (default true)";
  return option.boolValue;
}

std::int64_t& OptionSet::addInt(std::string name, std::int64_t defaultValue,
                                std::string description) {
  Option& option = impl_->add(std::move(name), Kind::Int, std::move(description));
  option.intValue = defaultValue;
  if (defaultValue != 0) option.defaultClause = " (default " + std::to_string(defaultValue) + ")";
  return option.intValue;
}

std::string& OptionSet::addString(std::string name, std::string defaultValue,
                                  std::string description) {
  Option& option = impl_->add(std::move(name), Kind::String, std::move(description));
  // The clause is made before the default is moved away, and as stored text it still shows the
  // default after parse() has changed the value.
  if (!defaultValue.empty()) option.defaultClause = " (default " + quoted(defaultValue) + ")";
  option.stringValue = std::move(defaultValue);
  return option.stringValue;
}

void OptionSet::unlisted(const std::string& name) {
  if (auto it = impl_->options.find(name); it != impl_->options.end()) it->second.listed = false;
}

const std::vector<std::string>& OptionSet::rest() const { return impl_->rest; }

int OptionSet::refuse(const std::string& name, const std::string& why) const {
  writeStderr("invalid value for flag -" + name + ": " + why + "\n" + listing());
  return 2;
}

std::string OptionSet::listing() const {
  std::string out = "Usage of " + impl_->name + ":\n";
  for (const auto& [name, option] : impl_->options) {
    if (!option.listed) continue;
    out += "  -" + name;
    if (option.kind == Kind::String) out += " string";
    if (option.kind == Kind::Int) out += " int";
    out += "\n    \t";
    for (char c : option.description) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    out += option.defaultClause;
    out += '\n';
  }
  return out;
}

std::optional<int> OptionSet::parse(const std::vector<std::string>& args) {
  auto fail = [this](const std::string& message) -> std::optional<int> {
    writeStderr(message + "\n" + listing());
    return 2;
  };

  std::size_t i = 0;
  impl_->rest.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    // `i` has not advanced yet, so an empty argument, a lone `-` or a plain word stays as the
    // first entry of rest().
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is dropped
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string value;
    // The split is at the first `=`, so `name=a=b` gives the value `a=b`.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    auto it = impl_->options.find(name);
    // Help is considered after the lookup, so a command that declares its own `h` or `help` gets
    // that option instead.
    if (it == impl_->options.end()) {
      if (name == "h" || name == "help") {
        writeStderr(listing());
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Option& option = it->second;

    // A boolean takes a value only through `=`: `--verbose false` sets true, and `false` then ends
    // the options.
    if (option.kind == Kind::Bool) {
      if (!hasValue) {
        option.boolValue = true;
      } else if (!parseBool(value, option.boolValue)) {
        return fail("invalid boolean value " + quoted(value) + " for -" + name + ": parse error");
      }
      continue;
    }

    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (option.kind == Kind::String) {
      option.stringValue = std::move(value);
      continue;
    }
    // parseInt writes its result on success alone, and the option is assigned after that, so a bad
    // number leaves the previous value in place.
    std::int64_t number = 0;
    switch (parseInt(value, number)) {
      case IntError::None:
        option.intValue = number;
        break;
      case IntError::Parse:
        return fail("invalid value " + quoted(value) + " for flag -" + name + ": parse error");
      case IntError::Range:
        return fail("invalid value " + quoted(value) + " for flag -" + name +
                    ": value out of range");
    }
  }
  impl_->rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

}  // namespace ferrox
