/// @file
/// Values of the configuration tree and the rule that defaulting follows.
///
/// Booleans, durations and some integers are Optional: absent until someone sets
/// them, so that defaulting can tell "not given" from "given as false or zero".
/// Texts, lists and plain integers count as absent while they are empty or zero.
///
/// @code
/// Optional<bool> fallback;          // absent
/// fallback.Set(false);
/// fallback.SetDefault(true);        // stays false: only absent values are filled
/// int retries = 0;
/// FillIfZero(retries, 5);           // 5
/// @endcode
#pragma once

#include <cassert>
#include <chrono>
#include <optional>
#include <utility>

namespace corvane {

/// Signed nanoseconds, shown in the short text form ("500ms", "1.5s", "10m0s").
using Duration = std::chrono::nanoseconds;

/// A setting that may be absent: a tree starts with every value absent and defaulting fills them.
template <typename T>
class Optional {
 public:
  Optional() = default;

  /// Whether a value is present.
  bool IsSet() const { return value_.has_value(); }

  /// Reading an absent value is the caller's mistake; defaulting makes every
  /// value that has a default present. Release builds read T{} rather than UB.
  T Get() const {
    assert(IsSet() && "reading an absent setting");
    return value_.value_or(T{});
  }
  /// The value, or `fallback` when absent.
  T GetOr(T fallback) const { return value_.value_or(std::move(fallback)); }

  /// Stores a value.
  void Set(T value) { value_ = std::move(value); }
  /// Makes the value absent again.
  void Reset() { value_.reset(); }
  /// Stores `fallback` only when no value is present.
  void SetDefault(T fallback) {
    if (!value_) value_ = std::move(fallback);
  }

  bool operator==(const Optional&) const = default;

 private:
  std::optional<T> value_;
};

/// Defaulting for values whose zero or empty state means "not given".
template <typename T>
void FillIfZero(T& value, const T& fallback) {
  if (value == T{}) value = fallback;
}

}  // namespace corvane
