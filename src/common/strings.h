// Small text helpers with the exact semantics the formats rely on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Splits at every `sep`, keeping empty parts: "a,,b" gives {"a", "", "b"} and "" gives {""}.
inline std::vector<std::string> SplitAll(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

inline std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace corvane
