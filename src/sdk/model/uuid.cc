#include "sdk/model/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace corvane::model {
namespace {

// Only used when the secure source fails: an identifier must still be made,
// and uniqueness (not secrecy) is what it needs.
void FallbackRandomBytes(std::array<unsigned char, 16>& bytes) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  for (auto& b : bytes) b = static_cast<unsigned char>(engine());
}

}  // namespace

std::string NewRandomUUID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) FallbackRandomBytes(bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace corvane::model
