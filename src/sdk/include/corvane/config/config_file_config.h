/// @file
/// The configuration section (`config`): the configuration-centre client —
/// where the configuration service is and how to reach it, which content filters
/// run on fetched files, and how fetched files are cached on disk.
#pragma once

#include <cstdint>

#include "corvane/base/export.h"
#include "corvane/base/result.h"
#include "corvane/config/connector_config.h"
#include "corvane/config/persist_config.h"
#include "corvane/config/plugin_chain_config.h"
#include "corvane/config/setting_value.h"
#include "corvane/config/verify_errors.h"

namespace corvane {

/// config.localCache: the on-disk cache of fetched configuration files.
class CORVANE_EXPORT ConfigLocalCacheConfigImpl final : public PersistConfig {
 public:
  /// Serving the cached release when the server cannot be reached is allowed
  /// unless switched off explicitly (the agent switches it off).
  bool IsFallbackToLocalCache() const { return fallback_to_local_cache_.GetOr(true); }
  /// The `fallbackToLocalCache` setting.
  void SetFallbackToLocalCache(bool fallback) { fallback_to_local_cache_.Set(fallback); }

  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();

  template <typename Self, typename Visit>
  static void VisitFields(Self& self, Visit&& visit) {
    visit("persistDir", self.persist_dir_);
    visit("persistEnable", self.persist_enable_);
    visit("persistMaxWriteRetry", self.persist_max_write_retry_);
    visit("persistMaxReadRetry", self.persist_max_read_retry_);
    visit("persistRetryInterval", self.persist_retry_interval_);
    visit("fallbackToLocalCache", self.fallback_to_local_cache_);
  }

 private:
  Optional<bool> fallback_to_local_cache_;
};

/// config.configFilter: content filters (decryption) run on every fetched file.
class CORVANE_EXPORT ConfigFilterConfigImpl final : public PluginChainConfig {
 public:
  ConfigFilterConfigImpl() : PluginChainConfig(TypeConfigFilter) {}

  /// Sets up every sub-record with all values absent; plugin holders are filled from the registered plugin kinds.
  void Init();
  /// Fills every value of this record that is still absent; running it again changes nothing.
  void SetDefault();
};

/// The `config` section: the configuration service connection, its local cache and filters.
class CORVANE_EXPORT ConfigFileConfigImpl {
 public:
  /// The `localCache` record.
  ///@{
  ConfigLocalCacheConfigImpl& GetLocalCache() { return local_cache_; }
  const ConfigLocalCacheConfigImpl& GetLocalCache() const { return local_cache_; }
  ///@}
  /// The `configConnector` record.
  ///@{
  ConfigConnectorConfigImpl& GetConfigConnectorConfig() { return config_connector_; }
  const ConfigConnectorConfigImpl& GetConfigConnectorConfig() const { return config_connector_; }
  ///@}
  /// The `configFilter` record.
  ///@{
  ConfigFilterConfigImpl& GetConfigFilterConfig() { return config_filter_; }
  const ConfigFilterConfigImpl& GetConfigFilterConfig() const { return config_filter_; }
  ///@}
  /// The `enable` setting.
  ///@{
  bool IsEnable() const { return enable_.Get(); }
  void SetEnable(bool enable) { enable_.Set(enable); }
  ///@}
  /// The `propertiesValueCacheSize` setting.
  ///@{
  std::int32_t GetPropertiesValueCacheSize() const { return properties_value_cache_size_.Get(); }
  void SetPropertiesValueCacheSize(std::int32_t size) { properties_value_cache_size_.Set(size); }
  ///@}
  /// Nothing reads it and defaulting leaves it absent; see IsPropertiesValueExpireTimeSet.
  std::int64_t GetPropertiesValueExpireTime() const { return properties_value_expire_time_.Get(); }
  /// The `propertiesValueExpireTime` setting.
  bool IsPropertiesValueExpireTimeSet() const { return properties_value_expire_time_.IsSet(); }
  /// The `propertiesValueExpireTime` setting.
  void SetPropertiesValueExpireTime(std::int64_t time) { properties_value_expire_time_.Set(time); }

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
    visit("localCache", self.local_cache_);
    visit("configConnector", self.config_connector_);
    visit("configFilter", self.config_filter_);
    visit("enable", self.enable_);
    visit("propertiesValueCacheSize", self.properties_value_cache_size_);
    visit("propertiesValueExpireTime", self.properties_value_expire_time_);
  }

 private:
  ConfigLocalCacheConfigImpl local_cache_;
  ConfigConnectorConfigImpl config_connector_;
  ConfigFilterConfigImpl config_filter_;
  Optional<bool> enable_;
  Optional<std::int32_t> properties_value_cache_size_;
  Optional<std::int64_t> properties_value_expire_time_;
};

}  // namespace corvane
