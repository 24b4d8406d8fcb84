/// @file
/// Where the client runs, as far as nearby routing cares: region, zone, campus.
///
/// @code
/// Location loc{"south", "sz", "sz-1"};
/// if (!loc.IsEmpty()) logger.Info("location {}", loc);  // {region: south, zone: sz, campus: sz-1}
/// @endcode
#pragma once

#include <string>

#include "corvane/base/export.h"
#include "corvane/service_key.h"  // detail::TextFormFormatter

namespace corvane {

/// How far the client's location is known. The numbers are part of the
/// library's contract, so they are fixed here.
enum LocationStatus : int {
  LocationInit = 0,   ///< never set
  LocationError = 1,  ///< the last attempt failed and nothing better was known
  LocationReady = 2,  ///< at least one of region, zone, campus is known
  LocationEmpty = 3,  ///< set, but nothing is known
};

/// Where a client or an instance runs: region, zone and campus, each empty when unknown.
struct CORVANE_EXPORT Location {
  /// The region.
  std::string Region{};
  /// The zone.
  std::string Zone{};
  /// The campus.
  std::string Campus{};

  /// True when none of the three is known.
  bool IsEmpty() const { return Region.empty() && Zone.empty() && Campus.empty(); }
  /// The text form: `{region: <region>, zone: <zone>, campus: <campus>}`.
  std::string String() const;
  friend bool operator==(const Location&, const Location&) = default;
};

}  // namespace corvane

/// @cond
template <>
struct fmt::formatter<corvane::Location> : corvane::detail::TextFormFormatter<corvane::Location> {};
/// @endcond
