/// @file
/// The provider section (`provider`): rate limiting and registration pacing on
/// the providing side.
#pragma once

#include <string>

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/plugin_configs.h"
#include "corvane/config/setting_value.h"
#include "corvane/config/verify_errors.h"

namespace corvane {

/// provider.rateLimit
class CORVANE_EXPORT RateLimitConfigImpl final : public PluginConfigsOwner {
 public:
  RateLimitConfigImpl() : PluginConfigsOwner(TypeRateLimiter) {}

  /// The `enable` setting.
  ///@{
  bool IsEnable() const { return enable_.Get(); }
  void SetEnable(bool enable) { enable_.Set(enable); }
  ///@}
  /// The `maxWindowSize` setting.
  ///@{
  int GetMaxWindowSize() const { return max_window_size_; }
  void SetMaxWindowSize(int size) { max_window_size_ = size; }
  ///@}
  /// The `purgeInterval` setting.
  ///@{
  Duration GetPurgeInterval() const { return purge_interval_; }
  void SetPurgeInterval(Duration interval) { purge_interval_ = interval; }
  ///@}
  /// The `limiterNamespace` setting.
  ///@{
  const std::string& GetLimiterNamespace() const { return limiter_namespace_; }
  void SetLimiterNamespace(std::string ns) { limiter_namespace_ = std::move(ns); }
  ///@}
  /// The `limiterService` setting.
  ///@{
  const std::string& GetLimiterService() const { return limiter_service_; }
  void SetLimiterService(std::string service) { limiter_service_ = std::move(service); }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Stops at the first failure.
  Status Verify() const;

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("enable", self.enable_);
    visit("plugin", self.plugin_);
    visit("maxWindowSize", self.max_window_size_);
    visit("purgeInterval", self.purge_interval_);
    visit("limiterNamespace", self.limiter_namespace_);
    visit("limiterService", self.limiter_service_);
  }

 private:
  Optional<bool> enable_;
  int max_window_size_ = 0;
  Duration purge_interval_{0};
  std::string limiter_namespace_;
  std::string limiter_service_;
};

/// The `provider` section: registration and rate limiting.
class CORVANE_EXPORT ProviderConfigImpl {
 public:
  /// The `rateLimit` record.
  ///@{
  RateLimitConfigImpl& GetRateLimit() { return rate_limit_; }
  const RateLimitConfigImpl& GetRateLimit() const { return rate_limit_; }
  ///@}
  /// The `minRegisterInterval` setting.
  ///@{
  Duration GetMinRegisterInterval() const { return min_register_interval_; }
  void SetMinRegisterInterval(Duration interval) { min_register_interval_ = interval; }
  ///@}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
  /// Every failed check of this record, each named by its settings key.
  VerifyErrors Check() const;
  /// Ok, or what failed the checks of this record.
  Status Verify() const { return Check().ToStatus(); }

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("rateLimit", self.rate_limit_);
    visit("minRegisterInterval", self.min_register_interval_);
  }

 private:
  RateLimitConfigImpl rate_limit_;
  Duration min_register_interval_{0};
};

}  // namespace corvane
