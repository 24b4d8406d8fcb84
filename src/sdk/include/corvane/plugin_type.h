/// @file
/// Plugin types: the fixed numeric ids of the client library's replaceable
/// capabilities and the text names under which messages and settings show them.
///
/// @code
/// PluginType t = TypeConfigConnector;
/// fmt::format("{}", t);            // "configConnector"
/// PluginTypeName(PluginType{4105}); // "" (the id is not assigned)
/// @endcode
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "corvane/base/export.h"

namespace corvane {

/// A distinct type rather than a bare integer, so that formatting a type always
/// prints its text name and never the number by accident.
enum class PluginType : std::uint32_t {};

/// The plugin types; each plugin implements exactly one.
///@{
inline constexpr PluginType TypePluginBase{4096};
inline constexpr PluginType TypeServerConnector{4097};
inline constexpr PluginType TypeLocalRegistry{4098};
inline constexpr PluginType TypeServiceRouter{4099};
inline constexpr PluginType TypeLoadBalancer{4100};
inline constexpr PluginType TypeHealthCheck{4101};
inline constexpr PluginType TypeCircuitBreaker{4102};
inline constexpr PluginType TypeWeightAdjuster{4103};
inline constexpr PluginType TypeStatReporter{4104};
inline constexpr PluginType TypeRateLimiter{4112};
inline constexpr PluginType TypeLocationProvider{4114};
inline constexpr PluginType TypeConfigConnector{4116};
inline constexpr PluginType TypeConfigFilter{4117};
inline constexpr PluginType TypeEventReporter{4118};
///@}

/// The types every client context instantiates, in the order they are initialised.
inline constexpr std::array<PluginType, 13> LoadedPluginTypes = {
    TypeServerConnector,  TypeServiceRouter,   TypeLoadBalancer,  TypeHealthCheck,   TypeCircuitBreaker,
    TypeWeightAdjuster,   TypeStatReporter,    TypeEventReporter, TypeLocalRegistry, TypeRateLimiter,
    TypeLocationProvider, TypeConfigConnector, TypeConfigFilter,
};

/// The text name of a type ("serverConnector", ...); empty for an unassigned id.
CORVANE_EXPORT std::string_view PluginTypeName(PluginType type);

/// The number of a type.
constexpr std::uint32_t PluginTypeId(PluginType type) { return static_cast<std::uint32_t>(type); }

}  // namespace corvane

/// @cond
template <>
struct fmt::formatter<corvane::PluginType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(corvane::PluginType type, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::PluginTypeName(type), ctx);
  }
};
/// @endcond
