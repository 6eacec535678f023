#pragma once
// Errors are values: a function that can fail returns Result<T>, holding either its value or the
// human-readable error text that travels unchanged to the interface.
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace qd {

// The error side of a Result; constructed explicitly so that Result<std::string> is never ambiguous.
struct Err {
  std::string message;
};

template <class... Args>
Err errf(fmt::format_string<Args...> f, Args&&... args) {
  return Err{fmt::format(f, std::forward<Args>(args)...)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.message)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Err> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }
  Err err() const { return Err{error()}; }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e.message)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Err err() const { return Err{error_}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

// The operating system's text for an errno value, in the form "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

}  // namespace qd
