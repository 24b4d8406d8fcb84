/*
 * Binary search over an ascending span that returns the first position whose value reaches s, and
 * 0 when no value does or the span is empty.
 */
#include "sdk/algorithm/search.h"

namespace corvane::algorithm {

std::size_t SearchIndex(std::span<const std::uint64_t> values, std::uint64_t s) {
  const auto count = static_cast<std::ptrdiff_t>(values.size());
  std::ptrdiff_t low = 0;
  std::ptrdiff_t high = count;
  do {
    const std::ptrdiff_t mid = (low + high) / 2;
    // mid reaches count only when every value is below s; with {1, 4} and s = 5, low climbs to 2
    // and mid = 2 breaks out to return 0.
    if (mid == count) break;
    const std::uint64_t value = values[static_cast<std::size_t>(mid)];
    const std::uint64_t prev = mid == 0 ? 0 : values[static_cast<std::size_t>(mid - 1)];
    // Not strictly greater: a value equal to `s` is its own position.
    if (value >= s && prev < s) return static_cast<std::size_t>(mid);
    if (value >= s) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  } while (high >= low);
  return 0;
}

}  // namespace corvane::algorithm
