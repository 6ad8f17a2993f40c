#pragma once
// Errors are values: an operation returns a Result holding its value or an Error.
// An Error is its full text; one that wraps a failure ("prefix: cause") also keeps
// the cause, so callers can look at what went wrong underneath.

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ferrox {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "prefix: cause", keeping the cause.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.text());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr for an error judged from an answer (text only).
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Two overloads rather than one by value: a value returned into a Result is moved
  // once, not twice, which counts for the large records of the tunnel's messages.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that return only success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<const Error>(std::move(error))) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::shared_ptr<const Error> error_;
};

}  // namespace ferrox
