// Result<T, E>: the value of a fallible call, or the error that stopped it.
//
// Errors are values in this code base; nothing throws across a module boundary.
// The agent uses the plain `Error` below; the client library uses its own coded
// error type with the same template.
//
//   Result<std::string> ReadName();
//   auto name = ReadName();
//   if (!name.ok()) { Log(name.error().message()); return Fail(name.error()); }
//   Use(*name);
//
//   Status Remove(path);            // Status is Result<void>
//   if (auto st = Remove(p); !st.ok()) ...
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

// A failure described by its text.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Wraps an error so that it converts into any Result with a matching error type.
template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> Fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

inline Failure<Error> Fail(std::string message) { return Failure<Error>{Error(std::move(message))}; }
inline Failure<Error> Fail(const char* message) { return Failure<Error>{Error(message)}; }

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename U>
  Result(Failure<U> failure)  // NOLINT: implicit by design
      : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename U>
  Result(Failure<U> failure) : error_(E(std::move(failure.error))) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

using Status = Result<void, Error>;

inline Status Ok() { return Status(); }

}  // namespace corvane
