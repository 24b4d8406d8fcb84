/*
 * Computes retry pauses with jitter: each Next grows the stored ceiling by the multiplier, capped
 * at max, and returns a random share of it. PeekCeiling runs the same growth without storing it.
 */
#include "corvane/base/backoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace corvane {

BackOff::BackOff(BackOffOptions options, UnitRandom random) : options_(options), random_(std::move(random)) {}

std::chrono::milliseconds BackOff::GrownCeiling() const {
  using std::chrono::milliseconds;
  const milliseconds top = std::max(options_.max, milliseconds::zero());
  // A zero ceiling means no pause has been drawn yet, or Reset was called, so the first ceiling is
  // initial, kept within [0, max].
  if (ceiling_ <= milliseconds::zero()) return std::clamp(options_.initial, milliseconds::zero(), top);
  // A multiplier below one would shrink the ceiling: it stays as it is instead.
  const double grown = static_cast<double>(ceiling_.count()) * std::max(options_.multiplier, 1.0);
  // With a ceiling of 64000 ms, multiplier 2 and max 120000 ms, grown is 128000, so 120000 is
  // returned.
  return grown >= static_cast<double>(top.count()) ? top : milliseconds(std::llround(grown));
}

std::chrono::milliseconds BackOff::PeekCeiling() const { return GrownCeiling(); }

std::chrono::milliseconds BackOff::Next() {
  ceiling_ = GrownCeiling();
  // A source outside [0, 1] is clamped, so the pause stays within zero and the ceiling.
  const double share = std::clamp(random_ ? random_() : ProcessUnitRandom(), 0.0, 1.0);
  return std::chrono::milliseconds(std::llround(share * static_cast<double>(ceiling_.count())));
}

double BackOff::ProcessUnitRandom() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

BackOff::UnitRandom BackOff::Seeded(std::uint64_t seed) {
  auto generator = std::make_shared<std::mt19937_64>(seed);
  return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

}  // namespace corvane
