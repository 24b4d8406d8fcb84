#include "corvane/base/backoff.h"

#include <algorithm>
#include <cmath>

namespace corvane {

std::chrono::milliseconds BackOff::Next() {
  using std::chrono::milliseconds;
  const milliseconds ceiling = std::max(options_.max, milliseconds::zero());
  if (current_ <= milliseconds::zero()) {
    current_ = std::clamp(options_.initial, milliseconds::zero(), ceiling);
    return current_;
  }
  // A multiplier below one would shrink the pause: it stays as it is instead.
  const double grown = static_cast<double>(current_.count()) * std::max(options_.multiplier, 1.0);
  current_ = grown >= static_cast<double>(ceiling.count()) ? ceiling : milliseconds(std::llround(grown));
  return current_;
}

}  // namespace corvane
