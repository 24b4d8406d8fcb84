#include "sdk/network/request_id.h"

#include <string>

#include "sdk/model/uuid.h"

namespace corvane {
namespace {

// The UUID's bytes from its hyphenated text, so that every random bit of the
// library comes from the one UUID source.
std::string UUIDBytes() {
  const std::string text = model::NewRandomUUID();
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  bytes.reserve(16);
  int high = -1;
  for (const char c : text) {
    if (c == '-') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      bytes.push_back(static_cast<char>((high << 4) | nibble(c)));
      high = -1;
    }
  }
  return bytes;
}

}  // namespace

std::uint32_t RandomUint32FromUUID() {
  const std::string bytes = UUIDBytes();
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

std::string RandomSixBytesFromUUID() { return UUIDBytes().substr(10, 6); }

std::string NewRequestID(std::string_view prefix) {
  return std::string(prefix) + std::to_string(RandomUint32FromUUID());
}

}  // namespace corvane
