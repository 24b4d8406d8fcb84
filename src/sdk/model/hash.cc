/*
 * Computes FNV-1a, FNV-1 and CRC-64 of text, with the CRC taken from liblzma.
 */
#include "sdk/model/hash.h"

#include <lzma.h>

namespace corvane::model {

namespace {
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
}  // namespace

std::uint64_t HashStr(std::string_view text) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char c : text) {
    // Casting to unsigned char keeps bytes of 0x80 and above from sign-extending into the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::uint64_t HashStrFnv1(std::string_view text) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char c : text) {
    hash *= kFnvPrime;
    hash ^= static_cast<unsigned char>(c);
  }
  return hash;
}

std::uint64_t GetCrc64Hash(std::string_view text) {
  // 0 is liblzma's start value for a fresh CRC-64 calculation.
  return lzma_crc64(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
}

}  // namespace corvane::model
