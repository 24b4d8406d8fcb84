/*
 * Implements the x64 128-bit and x86 32-bit MurmurHash3 variants over a byte view. Each variant
 * mixes whole blocks (16 or 4 bytes), then folds the leftover tail bytes little-endian into a
 * final key. It then xors in the length and ends with an fmix avalanche step. The x64 variant also
 * cross-adds its two lanes before and after that step.
 */
#include "sdk/algorithm/murmur3.h"

#include <cstddef>

namespace corvane::algorithm {
namespace {

constexpr std::uint64_t kC1x64 = 0x87c37b91114253d5ULL;
constexpr std::uint64_t kC2x64 = 0x4cf5ad432745937fULL;
constexpr std::uint32_t kC1x86 = 0xcc9e2d51U;
constexpr std::uint32_t kC2x86 = 0x1b873593U;

// r must lie in 1..63 (or 1..31 for Rotl32), since r = 0 would shift by the full width; the
// callers here pass only fixed counts inside those ranges.
constexpr std::uint64_t Rotl64(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr std::uint32_t Rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Blocks are read little-endian whatever the host's byte order.
std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Walking from byte 7 down to byte 0 leaves p[0] in the lowest byte, and assembling the value
  // byte by byte also avoids unaligned wide reads.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t Load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint64_t Fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

constexpr std::uint32_t Fmix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bU;
  h ^= h >> 13;
  h *= 0xc2b2ae35U;
  h ^= h >> 16;
  return h;
}

std::uint64_t MixK1(std::uint64_t k1) { return Rotl64(k1 * kC1x64, 31) * kC2x64; }
std::uint64_t MixK2(std::uint64_t k2) { return Rotl64(k2 * kC2x64, 33) * kC1x64; }
std::uint32_t MixK32(std::uint32_t k1) { return Rotl32(k1 * kC1x86, 15) * kC2x86; }

}  // namespace

Murmur3Hash128 Murmur3X64_128(std::string_view data, std::uint32_t seed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  const std::size_t nblocks = len / 16;
  std::uint64_t h1 = seed;
  std::uint64_t h2 = seed;

  for (std::size_t i = 0; i < nblocks; ++i) {
    const std::uint64_t k1 = Load64(bytes + i * 16);
    const std::uint64_t k2 = Load64(bytes + i * 16 + 8);
    h1 ^= MixK1(k1);
    h1 = Rotl64(h1, 27) + h2;
    h1 = h1 * 5 + 0x52dce729;
    h2 ^= MixK2(k2);
    h2 = Rotl64(h2, 31) + h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  const unsigned char* tail = bytes + nblocks * 16;
  const std::size_t rest = len & 15;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  // Tail bytes 9..15 go into k2 with tail[8] in bits 0-7: for rest = 10, i = 10 puts tail[9] << 8
  // and i = 9 puts tail[8] << 0; for rest <= 8 the loop does not run.
  for (std::size_t i = rest; i > 8; --i) k2 ^= static_cast<std::uint64_t>(tail[i - 1]) << ((i - 9) * 8);
  if (rest > 8) h2 ^= MixK2(k2);
  // The first min(rest, 8) tail bytes go into k1, for example rest = 3 gives tail[2] << 16 |
  // tail[1] << 8 | tail[0].
  for (std::size_t i = rest < 8 ? rest : 8; i > 0; --i) k1 ^= static_cast<std::uint64_t>(tail[i - 1]) << ((i - 1) * 8);
  if (rest > 0) h1 ^= MixK1(k1);

  // Zero tail bytes add nothing to k1 or k2, so "ab" and "ab\0" differ only through this length
  // xor.
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = Fmix64(h1);
  h2 = Fmix64(h2);
  h1 += h2;
  h2 += h1;
  return Murmur3Hash128{h1, h2};
}

std::uint32_t Murmur3X86_32(std::string_view data, std::uint32_t seed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  const std::size_t nblocks = len / 4;
  std::uint32_t h1 = seed;

  for (std::size_t i = 0; i < nblocks; ++i) {
    h1 ^= MixK32(Load32(bytes + i * 4));
    h1 = Rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64U;
  }

  const unsigned char* tail = bytes + nblocks * 4;
  std::uint32_t k1 = 0;
  // The cases fall through so that a 3-byte tail collects all three bytes before one mix; len & 3
  // == 0 leaves h1 untouched.
  switch (len & 3) {
    case 3:
      k1 ^= static_cast<std::uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<std::uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      h1 ^= MixK32(k1);
      break;
    default:
      break;
  }
  // The length is taken modulo 2^32 here.
  h1 ^= static_cast<std::uint32_t>(len);
  return Fmix32(h1);
}

}  // namespace corvane::algorithm
