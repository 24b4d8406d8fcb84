// Where a call was written, taken at the call site through a default argument:
//
//   void Log(std::string_view text, SourceLocation caller = SourceLocation::current());
//
// std::source_location needs a compiler builtin that clang 14 lacks, and the
// thread-safety build uses clang; the GNU builtins below exist in both.
#pragma once

#include <cstdint>

namespace corvane {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, static_cast<std::uint_least32_t>(line), function);
  }
  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourceLocation(const char* file, std::uint_least32_t line, const char* function) noexcept
      : file_(file), line_(line), function_(function) {}

  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};

}  // namespace corvane
