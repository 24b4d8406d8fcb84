/*
 * Renders values for output by copying printable ASCII, tabs and valid UTF-8 from U+00A0 upward
 * and escaping every other byte as \xNN, and EchoLines applies this line by line.
 */
#include "agent/model/echo_text.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvane::agent::model {

std::string EchoText(std::string_view value) {
  const std::string_view shown = value.substr(0, kEchoValueLimit);
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size();) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    if (c >= 0x80) {
      auto [rune, size] = DecodeUtf8Rune(shown.substr(i));
      // Valid runes below U+00A0 are C1 controls and fall through to escaping byte by byte, so
      // "\xc2\x85" becomes two escapes while "é" is copied as it is.
      if (rune != kInvalidRune && rune >= 0xA0) {
        out.append(shown.substr(i, size));
        i += size;
        continue;
      }
    }
    if ((c < 0x20 && c != '\t') || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  if (value.size() > shown.size()) out += fmt::format("...({} more bytes not shown)", value.size() - shown.size());
  return out;
}

std::string EchoLines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // The length limit applies to each line separately, not to the whole text.
    out += EchoText(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace corvane::agent::model
