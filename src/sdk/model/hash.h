// Published, stable hashes of text. Their values are shared with peers and
// persisted, so they must never depend on the platform or the process.
//
//   auto hash = model::GetCrc64Hash(revision);
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::model {

// 64-bit FNV-1a of the bytes.
std::uint64_t HashStr(std::string_view text);

// 64-bit FNV-1 (multiply, then XOR) of the bytes: the older order, kept for
// values that peers already compute that way.
std::uint64_t HashStrFnv1(std::string_view text);

// CRC-64/XZ (ECMA-182 polynomial, reflected, all-ones initial value and final XOR).
std::uint64_t GetCrc64Hash(std::string_view text);

}  // namespace corvane::model
