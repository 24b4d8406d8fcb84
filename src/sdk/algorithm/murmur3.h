// MurmurHash3, the public non-cryptographic hash family (x64 128-bit and
// x86 32-bit variants), bit-exact with every other implementation of the
// published algorithm: load balancers on different hosts must map a key to
// the same instance.
//
//   const Murmur3Hash128 h = Murmur3X64_128("instance-1", 0);   // h.H1 is the usual 64-bit digest
//   const std::uint32_t point = Murmur3X86_32("10.0.0.1:0:8080", 16);
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::algorithm {

struct Murmur3Hash128 {
  std::uint64_t H1 = 0;
  std::uint64_t H2 = 0;
};

// The x64 128-bit variant; both halves start from the 32-bit seed.
Murmur3Hash128 Murmur3X64_128(std::string_view data, std::uint32_t seed);

// The x86 32-bit variant.
std::uint32_t Murmur3X86_32(std::string_view data, std::uint32_t seed);

}  // namespace corvane::algorithm
