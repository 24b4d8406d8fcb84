/*
 * Supplies defaults and checks for the configuration-file section. Its connector, filter and local
 * cache each get their own defaults, and Check gathers the connector's errors plus range errors on
 * the properties cache settings.
 */
#include "corvane/config/config_file_config.h"

#include <fmt/format.h>

#include <filesystem>

namespace corvane {
namespace {

constexpr std::int32_t kDefaultPropertiesValueCacheSize = 100;

// The configuration cache lives beside the service-data backups, relative to the working directory.
std::string DefaultConfigPersistDir() {
  // lexically_normal drops the leading "." element, giving "corvane/backup/config" with native
  // separators.
  return (std::filesystem::path("./corvane/backup") / "config").lexically_normal().string();
}

}  // namespace

void ConfigLocalCacheConfigImpl::SetDefault() {
  SetPersistDefaults(DefaultConfigPersistDir());
  fallback_to_local_cache_.SetDefault(true);
}

void ConfigFilterConfigImpl::Init() {
  *this = ConfigFilterConfigImpl();
  plugin_.Init();
}

void ConfigFilterConfigImpl::SetDefault() {
  enable_.SetDefault(true);
  plugin_.SetDefault();
}

void ConfigFileConfigImpl::Init() {
  *this = ConfigFileConfigImpl();
  config_connector_.Init();
  config_filter_.Init();
}

// propertiesValueExpireTime stays absent: nothing reads it and an absent value passes the check.
void ConfigFileConfigImpl::SetDefault() {
  config_connector_.SetDefault();
  config_filter_.SetDefault();
  local_cache_.SetDefault();
  enable_.SetDefault(true);
  properties_value_cache_size_.SetDefault(kDefaultPropertiesValueCacheSize);
}

VerifyErrors ConfigFileConfigImpl::Check() const {
  VerifyErrors errs = config_connector_.Check();
  // An unset enable returns only this stopping error, without the connector errors gathered above.
  if (!enable_.IsSet()) return VerifyErrors::Stopped("config.enable must not be nil");
  // Only a set, negative size is rejected; 0 passes.
  if (properties_value_cache_size_.IsSet() && properties_value_cache_size_.Get() < 0) {
    errs.Add(fmt::format("config.propertiesValueCacheSize {} is invalid", properties_value_cache_size_.Get()));
  }
  if (properties_value_expire_time_.IsSet() && properties_value_expire_time_.Get() < 0) {
    errs.Add(fmt::format("config.propertiesValueExpireTime {} is invalid", properties_value_expire_time_.Get()));
  }
  return errs;
}

}  // namespace corvane
