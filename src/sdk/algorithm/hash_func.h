// The process-wide table of hash functions the hash-based load balancers
// name in their settings (`hashFunction`). "murmur3" is always present: the
// first 64-bit half of MurmurHash3 x64 128-bit.
//
//   auto hash = algorithm::GetHashFunc("murmur3");
//   if (!hash.ok()) return ...;                  // "hashFunc <name> not found"
//   auto value = (*hash)(key_bytes, /*seed=*/0);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::algorithm {

inline constexpr const char* kDefaultHashFuncName = "murmur3";

// Hashes bytes with a 32-bit seed; a failure is described by its text.
using HashFunc = std::function<Result<std::uint64_t>(std::string_view bytes, std::uint32_t seed)>;

// Adds a named function at program start; a second registration of one name stops the program.
void RegisterHashFunc(const std::string& name, HashFunc func);

// The function registered under `name`, or "hashFunc <name> not found".
Result<HashFunc> GetHashFunc(const std::string& name);

}  // namespace corvane::algorithm
