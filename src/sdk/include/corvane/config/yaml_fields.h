/// @file
/// YAML form of configuration records, driven by one field list per record.
///
/// A record names its keys once, in the order they are shown:
///
/// @code
/// class GatewayConfig {
///  public:
///   template <typename Self, typename Visit>
///   static void VisitFields(Self& self, Visit&& visit) {
///     visit("address", self.address_);
///     visit("eventQueueSize", self.event_queue_size_);
///   }
///  private:
///   std::string address_;
///   int event_queue_size_ = 0;
/// };
///
/// YAML::Node node = yaml_fields::EncodeFields(gateway);        // absent Optionals are left out
/// Status st = yaml_fields::DecodeFields(YAML::Load(text), gateway);  // missing keys leave values alone
/// @endcode
///
/// FieldCodec<T> knows one kind of value; records, lists, maps and Optionals
/// compose. Decoding may meet yaml-cpp exceptions: callers at a module edge catch
/// YAML::Exception (BaseConfig's SettingsRecord does).
#pragma once

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/duration_text.h"
#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/setting_value.h"

namespace corvane::yaml_fields {

/// Encode(value): the node to write, or nothing to leave the key out.
/// Decode(node, value): reads a present, non-null node into value.
template <typename T>
struct FieldCodec;

namespace detail {
struct CORVANE_EXPORT AnyFieldVisitor {
  template <typename T>
  void operator()(const char* /*key*/, T&& /*value*/) const {}
};
}  // namespace detail

template <typename T>
concept FieldRecord = requires(T& record, detail::AnyFieldVisitor& visit) {
  T::VisitFields(record, visit);
};

/// Empty lists and maps read better inline ("chain: []") than as a block of their own.
inline YAML::Node InlineWhenEmpty(YAML::Node node) {
  if (node.size() == 0) node.SetStyle(YAML::EmitterStyle::Flow);
  return node;
}

/// A text shown masked: secrets never reach a rendering in clear.
struct CORVANE_EXPORT Secret {
  const std::string& text;
};

class CORVANE_EXPORT FieldWriter {
 public:
  template <typename T>
  void operator()(const char* key, const T& value) {
    if (auto node = FieldCodec<T>::Encode(value)) out_[key] = *node;
  }
  YAML::Node Take() { return out_; }

 private:
  YAML::Node out_{YAML::NodeType::Map};
};

class CORVANE_EXPORT FieldReader {
 public:
  explicit FieldReader(const YAML::Node& in) : in_(in) {}

  template <typename T>
  void operator()(const char* key, T& value) {
    if (!status_.ok()) return;
    const YAML::Node child = in_[key];
    if (!child.IsDefined() || child.IsNull()) return;
    if (auto st = FieldCodec<T>::Decode(child, value); !st.ok()) {
      status_ = Fail(fmt::format("{}: {}", key, st.error().message()));
    }
  }
  const Status& status() const { return status_; }

 private:
  const YAML::Node& in_;
  Status status_;
};

template <FieldRecord T>
YAML::Node EncodeFields(const T& record) {
  FieldWriter writer;
  T::VisitFields(record, writer);
  return writer.Take();
}

template <FieldRecord T>
Status DecodeFields(const YAML::Node& in, T& record) {
  if (!in.IsDefined() || in.IsNull()) return Ok();
  if (!in.IsMap()) return Fail("expected a map");
  FieldReader reader(in);
  T::VisitFields(record, reader);
  return reader.status();
}

template <>
struct FieldCodec<std::string> {
  static std::optional<YAML::Node> Encode(const std::string& value) { return YAML::Node(value); }
  static Status Decode(const YAML::Node& node, std::string& value) {
    if (!node.IsScalar()) return Fail("expected a text");
    value = node.Scalar();
    return Ok();
  }
};

template <>
struct FieldCodec<bool> {
  static std::optional<YAML::Node> Encode(bool value) { return YAML::Node(value); }
  static Status Decode(const YAML::Node& node, bool& value) {
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) return Fail("expected true or false");
    return Ok();
  }
};

template <typename T>
requires(std::integral<T> && !std::same_as<T, bool>) || std::floating_point<T> struct FieldCodec<T> {
  static std::optional<YAML::Node> Encode(T value) { return YAML::Node(value); }
  static Status Decode(const YAML::Node& node, T& value) {
    if (!node.IsScalar() || !YAML::convert<T>::decode(node, value)) return Fail("expected a number");
    return Ok();
  }
};

/// Durations read as text ("1.5s") or as a plain count of nanoseconds.
template <>
struct FieldCodec<Duration> {
  static std::optional<YAML::Node> Encode(Duration value) { return YAML::Node(FormatGoDuration(value)); }
  static Status Decode(const YAML::Node& node, Duration& value) {
    if (!node.IsScalar()) return Fail("expected a duration");
    const std::string& text = node.Scalar();
    std::int64_t count = 0;
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        ec == std::errc() && end == text.data() + text.size()) {
      value = Duration(count);
      return Ok();
    }
    auto parsed = ParseGoDuration(text);
    if (!parsed.ok()) return Fail(parsed.error());
    value = *parsed;
    return Ok();
  }
};

template <typename T>
struct FieldCodec<Optional<T>> {
  static std::optional<YAML::Node> Encode(const Optional<T>& value) {
    if (!value.IsSet()) return std::nullopt;
    return FieldCodec<T>::Encode(value.Get());
  }
  static Status Decode(const YAML::Node& node, Optional<T>& value) {
    T decoded{};
    if (auto st = FieldCodec<T>::Decode(node, decoded); !st.ok()) return st;
    value.Set(std::move(decoded));
    return Ok();
  }
};

template <typename T>
struct FieldCodec<std::vector<T>> {
  static std::optional<YAML::Node> Encode(const std::vector<T>& values) {
    YAML::Node node(YAML::NodeType::Sequence);
    for (const T& value : values) {
      if (auto item = FieldCodec<T>::Encode(value)) node.push_back(*item);
    }
    return InlineWhenEmpty(node);
  }
  static Status Decode(const YAML::Node& node, std::vector<T>& values) {
    if (!node.IsSequence()) return Fail("expected a list");
    std::vector<T> decoded;
    for (const YAML::Node& item : node) {
      T value{};
      if (auto st = FieldCodec<T>::Decode(item, value); !st.ok()) return st;
      decoded.push_back(std::move(value));
    }
    values = std::move(decoded);
    return Ok();
  }
};

template <typename T>
struct FieldCodec<std::map<std::string, T>> {
  static std::optional<YAML::Node> Encode(const std::map<std::string, T>& values) {
    YAML::Node node(YAML::NodeType::Map);
    for (const auto& [key, value] : values) {
      if (auto item = FieldCodec<T>::Encode(value)) node[key] = *item;
    }
    return InlineWhenEmpty(node);
  }
  static Status Decode(const YAML::Node& node, std::map<std::string, T>& values) {
    if (!node.IsMap()) return Fail("expected a map");
    std::map<std::string, T> decoded;
    for (const auto& item : node) {
      T value{};
      if (auto st = FieldCodec<T>::Decode(item.second, value); !st.ok()) return st;
      decoded.emplace(item.first.Scalar(), std::move(value));
    }
    values = std::move(decoded);
    return Ok();
  }
};

/// Values of any shape (plugin options) are kept as YAML.
template <>
struct FieldCodec<YAML::Node> {
  static std::optional<YAML::Node> Encode(const YAML::Node& value) {
    if (!value.IsDefined()) return std::nullopt;
    return YAML::Clone(value);
  }
  static Status Decode(const YAML::Node& node, YAML::Node& value) {
    value = YAML::Clone(node);
    return Ok();
  }
};

template <>
struct FieldCodec<Secret> {
  static std::optional<YAML::Node> Encode(const Secret& value) {
    return YAML::Node(value.text.empty() ? std::string() : std::string("******"));
  }
};

template <FieldRecord T>
struct FieldCodec<T> {
  static std::optional<YAML::Node> Encode(const T& record) { return EncodeFields(record); }
  static Status Decode(const YAML::Node& node, T& record) { return DecodeFields(node, record); }
};

}  // namespace corvane::yaml_fields
