// The bisection shared by the weighted and ring-based load balancers: the
// first position of a sorted list whose value reaches `s`, wrapping to the
// first position when none does.
//
//   accumulated weights {1, 4}: s = 0 or 1 -> 0, s = 2..4 -> 1, s = 5 -> 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::algorithm {

// `values` ascending; the result is a valid position whenever `values` is not empty.
std::size_t SearchIndex(std::span<const std::uint64_t> values, std::uint64_t s);

}  // namespace corvane::algorithm
