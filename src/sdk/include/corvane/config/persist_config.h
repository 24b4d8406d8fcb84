/// @file
/// On-disk persistence settings shared by the two local caches (service data
/// under consumer.localCache, configuration files under config.localCache).
#pragma once

#include <string>

#include "corvane/base/export.h"
#include "corvane/config/setting_value.h"

namespace corvane {

/// The persistence keys (`persistDir`, `persistEnable`, retries) of a section that keeps a cache on disk.
class CORVANE_EXPORT PersistConfig {
 public:
  /// The `persistDir` setting: where the cache files are kept.
  ///@{
  const std::string& GetPersistDir() const { return persist_dir_; }
  void SetPersistDir(std::string dir) { persist_dir_ = std::move(dir); }
  ///@}
  /// Persisting is on unless switched off explicitly.
  bool IsPersistEnable() const { return persist_enable_.GetOr(true); }
  /// Sets the `persistEnable` setting.
  void SetPersistEnable(bool enable) { persist_enable_.Set(enable); }
  /// The `persistMaxWriteRetry` setting: attempts to write a cache file.
  ///@{
  int GetPersistMaxWriteRetry() const { return persist_max_write_retry_; }
  void SetPersistMaxWriteRetry(int retries) { persist_max_write_retry_ = retries; }
  ///@}
  /// The `persistMaxReadRetry` setting: attempts to read a cache file.
  ///@{
  int GetPersistMaxReadRetry() const { return persist_max_read_retry_; }
  void SetPersistMaxReadRetry(int retries) { persist_max_read_retry_ = retries; }
  ///@}
  /// The `persistRetryInterval` setting: the pause between attempts.
  ///@{
  Duration GetPersistRetryInterval() const { return persist_retry_interval_.Get(); }
  void SetPersistRetryInterval(Duration interval) { persist_retry_interval_.Set(interval); }
  ///@}

 protected:
  /// Fills the absent persistence values, with `default_dir` as the directory.
  void SetPersistDefaults(const std::string& default_dir);

  std::string persist_dir_;
  Optional<bool> persist_enable_;
  int persist_max_write_retry_ = 0;
  int persist_max_read_retry_ = 0;
  Optional<Duration> persist_retry_interval_;
};

}  // namespace corvane
