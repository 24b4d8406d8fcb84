/// @file
/// Keys that name services, kinds of service data and instances across the
/// client library. They are plain values: comparable, hashable (for use as map
/// keys) and printable in the forms the library's logs use.
///
/// @code
/// ServiceEventKey key{{"Production", "orders"}, EventInstances};
/// logger.Info("update {}", key);  // {namespace: "Production", service: "orders", event: instance}
/// @endcode
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "corvane/base/export.h"

namespace corvane {

/// The kind of service data a watch or cache entry is about. Values outside
/// the named ones can arrive from peers and print as "unknown".
enum EventType : std::uint32_t {
  EventInstances = 8193,
  EventRouting = 8194,
  EventRateLimiting = 8195,
  EventServices = 8197,
  EventCircuitBreaker = 8198,
  EventFaultDetect = 8199,
};

/// "instance", "routing", "rate_limiting", "services", "circuit_breaker", "fault_detect"; else "unknown".
CORVANE_EXPORT std::string_view EventTypeToString(EventType type);

/// A service by namespace and name; ordered and hashable, for maps.
struct CORVANE_EXPORT ServiceKey {
  /// The namespace.
  std::string Namespace{};
  /// The service's name.
  std::string Service{};

  /// The text form: `{namespace: "<namespace>", service: "<service>"}`.
  std::string String() const;
  friend bool operator==(const ServiceKey&, const ServiceKey&) = default;
  friend auto operator<=>(const ServiceKey&, const ServiceKey&) = default;
};

/// One kind of data about one service (its instances, its routing ...).
struct CORVANE_EXPORT ServiceEventKey {
  /// The service.
  corvane::ServiceKey ServiceKey{};
  /// The kind of data.
  EventType Type = EventInstances;

  /// The text form: `{namespace: "<namespace>", service: "<service>", event: <event text>}`.
  std::string String() const;
  friend bool operator==(const ServiceEventKey&, const ServiceEventKey&) = default;
  friend auto operator<=>(const ServiceEventKey&, const ServiceEventKey&) = default;
};

/// An instance by service, host and port.
struct CORVANE_EXPORT InstanceKey {
  /// The service.
  corvane::ServiceKey ServiceKey{};
  /// The host.
  std::string Host{};
  /// The port.
  std::int32_t Port = 0;

  /// The text form: `{service: <service key text>, host: <host>, port: <port>}`.
  std::string String() const;
  friend bool operator==(const InstanceKey&, const InstanceKey&) = default;
  friend auto operator<=>(const InstanceKey&, const InstanceKey&) = default;
};

/// A service with its metadata, as requests name a caller and results their service.
struct CORVANE_EXPORT ServiceInfo {
  /// The service's name.
  std::string Service{};
  /// The namespace.
  std::string Namespace{};
  /// The service's metadata.
  std::map<std::string, std::string> Metadata{};

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

namespace detail {
inline std::size_t HashCombine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

/// Lets "{}" print a value in its text form.
template <typename T>
struct TextFormFormatter : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(value.String(), ctx);
  }
};

}  // namespace detail

}  // namespace corvane

/// @cond
template <>
struct std::hash<corvane::ServiceKey> {
  std::size_t operator()(const corvane::ServiceKey& key) const noexcept {
    return corvane::detail::HashCombine(std::hash<std::string>{}(key.Namespace), std::hash<std::string>{}(key.Service));
  }
};
/// @endcond

/// @cond
template <>
struct std::hash<corvane::ServiceEventKey> {
  std::size_t operator()(const corvane::ServiceEventKey& key) const noexcept {
    return corvane::detail::HashCombine(std::hash<corvane::ServiceKey>{}(key.ServiceKey), key.Type);
  }
};
/// @endcond

/// @cond
template <>
struct std::hash<corvane::InstanceKey> {
  std::size_t operator()(const corvane::InstanceKey& key) const noexcept {
    const std::size_t seed = corvane::detail::HashCombine(std::hash<corvane::ServiceKey>{}(key.ServiceKey),
                                                          std::hash<std::string>{}(key.Host));
    return corvane::detail::HashCombine(seed, std::hash<std::int32_t>{}(key.Port));
  }
};
/// @endcond

/// @cond
template <>
struct fmt::formatter<corvane::EventType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(corvane::EventType type, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::EventTypeToString(type), ctx);
  }
};
/// @endcond

/// @cond
template <>
struct fmt::formatter<corvane::ServiceKey> : corvane::detail::TextFormFormatter<corvane::ServiceKey> {};
template <>
struct fmt::formatter<corvane::ServiceEventKey> : corvane::detail::TextFormFormatter<corvane::ServiceEventKey> {};
template <>
struct fmt::formatter<corvane::InstanceKey> : corvane::detail::TextFormFormatter<corvane::InstanceKey> {};
/// @endcond
