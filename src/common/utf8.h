// UTF-8 decoding with the strict rules text formats need: overlong forms,
// surrogates, values past U+10FFFF and truncated sequences are invalid, and an
// invalid sequence is consumed one byte at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace corvane {

inline constexpr std::int32_t kInvalidRune = -1;

// The code point at the start of `s` (non-empty) and the bytes it spans, or {kInvalidRune, 1}.
inline std::pair<std::int32_t, std::size_t> DecodeUtf8Rune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  auto bits = [&](std::size_t i) { return static_cast<std::int32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {((b0 & 0x1F) << 6) | bits(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) return {((b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {((b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
    }
  }
  return {kInvalidRune, 1};
}

}  // namespace corvane
