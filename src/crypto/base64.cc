/*
 * Converts between bytes and standard padded base64. The encoder turns every 3 input bytes into 4
 * characters and closes a 1- or 2-byte tail with '='. The decoder builds each 4-character group
 * into a 24-bit value before emitting 3 bytes. A last group of 2 or 3 characters must be padded to
 * 4, and it yields 1 or 2 bytes.
 */
#include "crypto/base64.h"

#include <array>
#include <cstdint>

namespace corvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte starts at -1, meaning not in the alphabet. This includes '=', which the decoder
// handles before it looks anything up.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  // A character's index in kAlphabet is its 6-bit value.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = MakeDecodeTable();

Failure<Error> Illegal(std::size_t position) {
  return Fail("illegal base64 data at input byte " + std::to_string(position));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes; for example, 4 bytes reserve (4 + 2) / 3 * 4
  // = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A 1-byte tail gives two characters and "==", and a 2-byte tail gives three characters and "=".
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0;    // sextets in the current group
  int padding = 0;  // '=' seen at the end
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    // Line breaks are skipped wherever they occur, even between padding characters.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // '=' may only follow at least two characters of a group, and a group holds at most four
      // characters including its padding.
      if (count < 2) return Illegal(pos);
      ++padding;
      if (count + padding > 4) return Illegal(pos);
      continue;
    }
    // Nothing but line breaks may come after padding.
    if (padding > 0) return Illegal(pos);
    const auto v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return Illegal(pos);
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  if (count == 0) {
    if (padding > 0) return Illegal(text.size());
    return out;
  }
  // A short final group without enough padding fails at the end position; "QQ" or "QQ=" fail,
  // while "QQ==" decodes.
  if (count + padding != 4) return Illegal(text.size());
  // Two characters carry 12 bits, so shifting by 12 aligns them to 24 bits for one byte. Three
  // characters carry 18 bits, so a shift of 6 gives two bytes.
  if (count == 2) {
    group <<= 12;
    out += static_cast<char>((group >> 16) & 0xFF);
  } else {  // count == 3
    group <<= 6;
    out += static_cast<char>((group >> 16) & 0xFF);
    out += static_cast<char>((group >> 8) & 0xFF);
  }
  return out;
}

}  // namespace corvane
