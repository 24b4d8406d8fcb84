// Settings kinds the tests register in place of real plugins.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "corvane/config/base_config.h"
#include "corvane/config/setting_value.h"

namespace corvane::config_test {

// Shaped like an event gateway's settings: defaults fill the gaps, the check rejects a negative queue.
class SampleSettings final : public SettingsRecord<SampleSettings> {
 public:
  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("address", self.address);
    visit("namespaceName", self.namespace_name);
    visit("queueSize", self.queue_size);
    visit("interval", self.interval);
  }

  Status Verify() const override {
    if (queue_size < 0) return Fail(fmt::format("queueSize {} is invalid", queue_size));
    return Ok();
  }
  void SetDefault() override {
    FillIfZero(namespace_name, std::string("Corvane"));
    FillIfZero(queue_size, 512);
    interval.SetDefault(std::chrono::seconds(1));
  }

  std::string address;
  std::string namespace_name;
  int queue_size = 0;
  Optional<Duration> interval;
};

class OtherSettings final : public SettingsRecord<OtherSettings> {
 public:
  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("flag", self.flag);
  }
  Status Verify() const override { return Ok(); }
  void SetDefault() override { flag.SetDefault(true); }

  Optional<bool> flag;
};

// The registry is process-wide and registration replaces, so every test may call this.
inline void RegisterSampleKinds() {
  const SampleSettings sample;
  const OtherSettings other;
  RegisterPluginConfigType(TypeEventReporter, "pushgateway", &sample);
  RegisterPluginConfigType(TypeStatReporter, "prometheus", &sample);
  RegisterPluginConfigType(TypeConfigFilter, "crypto", &other);
}

}  // namespace corvane::config_test
