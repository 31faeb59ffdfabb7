// Error values with a chain of context, and Result<T> to carry them.
//
// An Error holds messages from the outermost to the innermost cause. It prints
// as "outer: cause: cause". Operations return Result<T>; exceptions do not cross
// module boundaries.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mlk {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer message: the new message becomes the first
  // link of the chain.
  Error context(std::string outer) const& {
    Error e = *this;
    e.chain_.insert(e.chain_.begin(), std::move(outer));
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // The innermost cause alone.
  const std::string& root_cause() const { return chain_.back(); }
  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // "outer: cause: cause".
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

// A value or an Error. A minimal stand-in for std::expected (C++23).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Adds an outer message to the error, if any.
  Result context(std::string outer) && {
    if (has_value()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const Error& error() const& { assert(!has_value()); return *error_; }
  Error&& error() && { assert(!has_value()); return std::move(*error_); }

  Result context(std::string outer) && {
    if (has_value()) return std::move(*this);
    return std::move(*error_).context(std::move(outer));
  }

 private:
  // Empty on success, so a successful Status costs no allocation.
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace mlk

// Evaluates a Result expression; on error returns that error from the
// enclosing function. MLK_TRY_ASSIGN(lhs, expr) also moves the value into lhs.
#define MLK_CONCAT_INNER(a, b) a##b
#define MLK_CONCAT(a, b) MLK_CONCAT_INNER(a, b)
#define MLK_TRY(expr)                                           \
  do {                                                          \
    auto&& mlk_try_result_ = (expr);                            \
    if (!mlk_try_result_) return std::move(mlk_try_result_).error(); \
  } while (0)
#define MLK_TRY_ASSIGN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                 \
  if (!tmp) return std::move(tmp).error();           \
  lhs = std::move(tmp).value()
#define MLK_TRY_ASSIGN(lhs, expr) MLK_TRY_ASSIGN_IMPL(MLK_CONCAT(mlk_try_, __LINE__), lhs, expr)
