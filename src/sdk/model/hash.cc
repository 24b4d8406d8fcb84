#include "sdk/model/hash.h"

#include <lzma.h>

namespace corvane::model {

std::uint64_t HashStr(std::string_view text) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t hash = kOffsetBasis;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kPrime;
  }
  return hash;
}

std::uint64_t GetCrc64Hash(std::string_view text) {
  return lzma_crc64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
}

}  // namespace corvane::model
